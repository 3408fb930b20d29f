// Every packet that crosses the transport, both ways, as the stack sees
// it: counted, written to the btsnoop capture when one is open, and shown
// as a trace line when tracing is on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/lib/btsnoop.h"
#include "host/lib/hci_packets.h"

namespace qzv::host {

struct TrafficCount {
    uint64_t packets = 0;
    uint64_t bytes = 0;  // H4 bytes, packet-type byte included
};

class PacketTap {
public:
    bool OpenCapture(const std::string& path, std::string* error);
    void SetTrace(bool on) { m_trace = on; }

    // at: when the packet was handed over (sent) or arrived (received).
    void Record(Direction direction, const Bytes& packet, std::chrono::system_clock::time_point at);

    TrafficCount Count(Direction direction) const;
    // Empty when no capture is open.
    std::string CapturePath() const;
    // Empty while the capture is sound.
    std::string CaptureError() const { return m_capture.Error(); }

private:
    mutable std::mutex m_mutex;
    TrafficCount m_sent;
    TrafficCount m_received;
    bool m_captureOpen = false;
    bool m_captureErrorShown = false;
    std::atomic<bool> m_trace{false};
    BtsnoopWriter m_capture;
};

}  // namespace qzv::host
