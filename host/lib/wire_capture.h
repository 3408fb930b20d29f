// The wire between the driver and the controller, as the platform's serial
// port carries it: every byte the driver reads from or writes to the
// transport's port, cut into H4 packets per direction, plus the line
// settings of each SetCommState, the reset line's changes and the stack's
// open, close, stop and start. It counts always; with a file it writes a
// btsnoop capture in the monitor format (datalink 2001), one controller
// index (0) named after the port:
//   packets as Command / Event / ACL TX, RX / SCO TX, RX records;
//   sleep-protocol bytes, line settings, reset-line changes, bytes that
//   start no packet and the driver's debug lines (with the writer's
//   thread id) as system notes of index 0 ("sleep: ...", "driver
//   [thread 5]: ..."), which btmon and Wireshark both show;
//   the stack's lifecycle as Open Index, Close Index and system notes.
// Each record can also go to the capture of everything (TimelineCapture),
// as index 0 there.
// Unlike the stack's capture it also holds what the driver says to the
// controller on its own: the version query, the init script, the vendor
// commands, packets written through QZV1: and the sleep bytes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ce/host/debug_sink.h"
#include "ce/host/gpio_line.h"
#include "ce/host/port_observer.h"
#include "host/lib/answer_watches.h"
#include "host/lib/btsnoop.h"
#include "host/lib/controller_info.h"
#include "host/lib/packet_tap.h"
#include "host/lib/timeline_capture.h"
#include "sim/h4.h"

namespace qzv::host {

struct WireStats {
    TrafficCount toController;    // H4 packets, type byte counted
    TrafficCount fromController;
    // Sleep-protocol bytes by value (0x30 .. 0x33), each way.
    std::array<uint64_t, 4> sleepToController{};
    std::array<uint64_t, 4> sleepFromController{};
    uint64_t strayBytes = 0;   // bytes that started no packet
    uint64_t lineChanges = 0;  // SetCommState calls
    std::string line;          // the last settings, "115200 baud, 8N1, RTS/CTS"; empty before one
    uint32_t baud = 0;         // of the last settings; 0 before one
    uint64_t resetPulses = 0;  // low-to-high edges of the reset line
    uint64_t resets = 0;       // HCI Reset commands to the controller
    std::optional<LocalVersion> version;  // the last answer to the version query
    int resetLevel = -1;       // the reset line now: 1 the controller runs, 0 held, -1 not seen
};

class WireCapture {
public:
    WireCapture(std::string portName, DWORD dwResetPin);
    WireCapture(const WireCapture&) = delete;
    WireCapture& operator=(const WireCapture&) = delete;

    // Starts the capture file; false with the reason. NoReader(): it is a
    // FIFO that nobody reads yet (try again later).
    bool OpenFile(const std::string& path, std::string* error);
    bool NoReader() const { return m_writer.NoReader(); }
    // Every record from now on also goes there (it announces the index
    // itself). Before the traffic; the timeline outlives this.
    void SetTimeline(TimelineCapture* timeline);
    // Whether the reset line reaches the controller (the simulator's reset
    // input); with a port of its own it reaches nothing, and the notes say
    // so. Before the first change.
    void SetResetLineWired(bool wired);
    // A note that belongs to no controller (the stack's lifecycle).
    void SystemNote(const std::string& text);
    // The stack is about to open the port / has closed it. The opening
    // forgets a packet that a close cut short.
    void LinkOpening();
    void LinkClosed();

    WireStats Stats() const;
    // For a command that someone sends while no stack reads the transport
    // (test mode after the stack has let go): the Command Complete or
    // Command Status that answers opcode, as the controller sent it; nullopt
    // when send() failed or nothing came within limit.
    std::optional<Bytes> AwaitAnswer(uint16_t opcode, const std::function<bool()>& send,
                                     std::chrono::milliseconds limit);
    std::string Path() const;
    std::string Error() const { return m_writer.Error(); }

    // "115200 baud, 8N1, RTS/CTS" (or "no flow control").
    static std::string DescribeLine(const DCB& dcb);
    // "GoToSleepInd" .. "WakeUpAck".
    static const char* SleepByteName(uint8_t byte);

private:
    using TimePoint = std::chrono::system_clock::time_point;
    bool IsOurPort(const char* pszPort) const;
    void OnData(const ce::PortData& data);
    void OnSettings(const ce::PortSettings& settings);
    void OnResetLine(const ce::GpioLineChange& change);
    void OnDriverLine(const ce::DebugLine& line);
    // Under m_mutex.
    void Item(bool toController, sim::H4Item&& item, TimePoint at);
    void Packet(bool toController, const Bytes& packet, TimePoint at);
    void Note(const std::string& ident, const std::string& text, TimePoint at);
    // To the file and the timeline; to the file only.
    void Emit(uint16_t index, uint16_t opcode, const Bytes& data, TimePoint at);
    void WriteOwn(uint16_t index, uint16_t opcode, const Bytes& data, TimePoint at);

    const std::string m_port;
    const DWORD m_dwResetPin;

    mutable std::mutex m_mutex;  // guards what follows
    sim::H4Parser m_toController;
    sim::H4Parser m_fromController;
    WireStats m_stats;
    int m_resetLevel = -1;
    bool m_resetLineWired = true;
    AnswerWatches m_watches;  // AwaitAnswer's
    std::condition_variable m_answered;
    bool m_fileOpen = false;
    bool m_errorShown = false;
    BtsnoopWriter m_writer;
    TimelineCapture* m_timeline = nullptr;

    // Last: they may call at once, and go first.
    ce::PortObserver m_observer;
    ce::GpioLineSubscription m_resetLine;
    ce::DebugListener m_driverLines;
};

}  // namespace qzv::host
