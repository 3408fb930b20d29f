// The Bluetooth stack's side of the transport, as the driver expects it:
// it opens the connection, reads the parameters, registers a callback,
// keeps one reader thread in HCI_ReadPacket, sends HCI Reset (which brings
// the driver's post-reset configuration) and Read BD_ADDR, and carries out
// the service commands of its device BTD0: (stop: close through
// HCI_CloseConnection; start: open again and send HCI Reset).
//
// Packets that answer the stack's own commands stay with the stack; every
// other received packet goes to the consumer (the demo, the H4 endpoint).
// Every packet both ways passes the tap.
//
// Threads: BringUp, Send, ServiceStop/Start and Shutdown may come from any
// thread; opens and closes are serialised by one lock, writers and the
// reader pass the TransportGate, so no read or write crosses a close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/answer_watches.h"
#include "host/lib/driver_library.h"
#include "host/lib/hci_packets.h"
#include "host/lib/packet_tap.h"
#include "host/lib/transport_gate.h"

namespace qzv::host {

using PacketConsumer = std::function<void(const Bytes&)>;
using NoteSink = std::function<void(const std::string&)>;

// The transport's life as the stack sees it, for the wire capture and the
// H4 endpoint. kRestarted: a service start has opened the transport again
// and the controller is reset and configured; recovery says whether the
// stop before it came from the driver's recovery (no radio-off callback
// announced it) rather than a power switch.
enum class LinkEvent { kOpening, kClosed, kRestarted };
using LinkListener = std::function<void(LinkEvent event, bool recovery)>;

enum class BringUpFailure { kNone, kPort, kOpen, kReset, kAddress };

class Stack {
public:
    Stack(const HciEntryPoints& hci, PacketTap& tap);
    ~Stack();  // Shutdown
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Before BringUp.
    void SetConsumer(PacketConsumer consumer) { m_consumer = std::move(consumer); }
    void SetNotes(NoteSink notes) { m_notes = std::move(notes); }
    void SetLinkListener(LinkListener listener) { m_link = std::move(listener); }

    // Open, parameters, callback, reader, HCI Reset, Read BD_ADDR. On
    // failure the reason (with the driver's own error lines) and its kind.
    bool BringUp(std::string* error, BringUpFailure* failure);

    enum class SendResult { kSent, kNotReady, kRefused, kShutdown };
    // One H4 packet (type byte first) from the stack's users; waits up to
    // admit for the transport to be open and configured. kRefused: not a
    // host-to-controller packet, or HCI_WritePacket returned 0.
    SendResult Send(const Bytes& packet, std::chrono::milliseconds admit);

    // For a command that someone else sends (send() writes it, through
    // QZV1: for instance): the Command Complete or Command Status that
    // answers opcode, taken from the stream before the consumer sees it;
    // nullopt when send() failed or nothing came within limit.
    std::optional<Bytes> AwaitAnswer(uint16_t opcode, const std::function<bool()>& send,
                                     std::chrono::milliseconds limit);

    // The service commands of BTD0: with "card". Stop closes the
    // transport; start opens it and sends HCI Reset, and returns once the
    // controller is configured (false when the open failed).
    bool ServiceStop();
    bool ServiceStart();

    // Closes the transport for good and ends the reader. Idempotent.
    void Shutdown();

    bool IsShutDown() const;
    const TransportGate& Gate() const { return m_gate; }
    std::optional<BdAddr> Address() const;
    // From the start of HCI_OpenConnection to the Read BD_ADDR answer.
    std::chrono::milliseconds BringUpTime() const;
    const TRANSPORT_PARAMETERS& Parameters() const { return m_parameters; }
    uint64_t ServiceStops() const { return m_stops; }
    uint64_t ServiceStarts() const { return m_starts; }
    // Service stops that no radio-off callback announced: the driver's
    // recoveries.
    uint64_t Recoveries() const { return m_recoveries; }
    // Since when the transport has been open; nullopt while it is closed.
    std::optional<std::chrono::steady_clock::time_point> OpenSince() const;

private:
    bool OpenLocked(std::string* error, BringUpFailure* failure);
    void CloseLocked();
    // Sends one of the stack's own commands and waits for its answer;
    // nullopt with the reason when it did not come.
    std::optional<Bytes> OwnCommand(const Bytes& command, std::string* error);
    bool ResetController(std::string* error);
    bool Write(const Bytes& packet);
    void ReaderLoop();
    void Route(const Bytes& packet);
    void Note(const std::string& text) const;
    void Link(LinkEvent event, bool recovery = false) const;
    static int Callback(DWORD dwEvent, LPVOID pEvent);

    const HciEntryPoints m_hci;
    PacketTap& m_tap;
    PacketConsumer m_consumer;
    NoteSink m_notes;
    LinkListener m_link;
    TransportGate m_gate;
    TRANSPORT_PARAMETERS m_parameters{};

    std::mutex m_lifecycle;   // opens and closes, one at a time
    std::mutex m_ownCommand;  // the stack's own commands, one at a time

    mutable std::mutex m_mutex;  // guards what follows
    std::condition_variable m_changed;
    std::optional<uint16_t> m_pendingOpcode;
    std::optional<Bytes> m_answer;
    AnswerWatches m_watches;  // AwaitAnswer's
    uint64_t m_readFailures = 0;
    uint64_t m_closes = 0;
    std::optional<BdAddr> m_address;
    std::chrono::milliseconds m_bringUpTime{0};
    bool m_shutdown = false;
    std::optional<std::chrono::steady_clock::time_point> m_openSince;

    std::mutex m_joinReader;
    std::atomic<uint64_t> m_stops{0};
    std::atomic<uint64_t> m_starts{0};
    std::atomic<uint64_t> m_recoveries{0};
    std::atomic<bool> m_radioOffAnnounced{false};  // set by callback 1, cleared by a start
    bool m_stopWasRecovery = false;                // under m_lifecycle
    std::thread m_reader;
};

}  // namespace qzv::host
