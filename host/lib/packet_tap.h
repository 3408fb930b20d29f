// Every packet that crosses the transport, both ways, as the stack sees
// it: counted, written to the btsnoop capture when one is open (and to the
// capture of everything, when given one), and shown as a trace line when
// tracing is on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "host/lib/btsnoop.h"
#include "host/lib/hci_packets.h"
#include "host/lib/timeline_capture.h"

namespace qzv::host {

struct TrafficCount {
    uint64_t packets = 0;
    uint64_t bytes = 0;  // H4 bytes, packet-type byte included
};

class PacketTap {
public:
    // NoReader(): the capture is a FIFO that nobody reads yet.
    bool OpenCapture(const std::string& path, std::string* error);
    bool NoReader() const { return m_capture.NoReader(); }
    void SetTrace(bool on) { m_trace = on; }
    // Before the traffic; the timeline outlives the tap.
    void SetTimeline(TimelineCapture* timeline) { m_timeline = timeline; }

    // at: when the packet was handed over (sent) or arrived (received).
    void Record(Direction direction, const Bytes& packet, std::chrono::system_clock::time_point at);

    // A send is recorded once the driver has taken it (the driver may
    // change the packet), which can be after its answer has arrived. So a
    // send is announced first: a packet received while an earlier send is
    // still in the driver is held back and recorded right after that send,
    // and the trace and the capture show a command before its answer.
    uint64_t BeginSend();
    // sent: the packet as it went to the controller, or null when the
    // driver refused it.
    void EndSend(uint64_t ticket, const Bytes* sent, std::chrono::system_clock::time_point at);

    TrafficCount Count(Direction direction) const;
    // Empty when no capture is open.
    std::string CapturePath() const;
    // Empty while the capture is sound.
    std::string CaptureError() const { return m_capture.Error(); }

private:
    struct Held {
        Bytes packet;
        std::chrono::system_clock::time_point at;
        uint64_t newestSend;  // the last send announced when it arrived
    };

    // Counts, traces and captures one packet; called under m_orderMutex.
    void Emit(Direction direction, const Bytes& packet, std::chrono::system_clock::time_point at);
    void ReleaseHeld();

    std::mutex m_orderMutex;  // one packet at a time, in order
    uint64_t m_lastTicket = 0;
    std::set<uint64_t> m_sendsInDriver;
    std::deque<Held> m_held;

    mutable std::mutex m_mutex;
    TrafficCount m_sent;
    TrafficCount m_received;
    bool m_captureOpen = false;
    bool m_captureErrorShown = false;
    std::atomic<bool> m_trace{false};
    TimelineCapture* m_timeline = nullptr;
    BtsnoopWriter m_capture;
};

}  // namespace qzv::host
