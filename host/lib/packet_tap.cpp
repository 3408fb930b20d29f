// Counting, capturing and tracing the stack's packets.
#include "host/lib/packet_tap.h"

#include "host/lib/console.h"
#include "host/lib/trace.h"

namespace qzv::host {

bool PacketTap::OpenCapture(const std::string& path, std::string* error)
{
    if (!m_capture.Open(path, error)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_captureOpen = true;
    return true;
}

void PacketTap::Record(Direction direction, const Bytes& packet,
                       std::chrono::system_clock::time_point at)
{
    bool captureOpen;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TrafficCount& count = direction == Direction::kSent ? m_sent : m_received;
        ++count.packets;
        count.bytes += packet.size();
        captureOpen = m_captureOpen;
    }
    if (m_trace) {
        PrintLine(TraceLine(direction, packet));
    }
    if (captureOpen && !m_capture.Write(direction, packet, at)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One message: the capture stops at its first failed write.
        if (!m_captureErrorShown) {
            m_captureErrorShown = true;
            PrintError("capture stopped: " + m_capture.Error());
        }
    }
}

TrafficCount PacketTap::Count(Direction direction) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return direction == Direction::kSent ? m_sent : m_received;
}

std::string PacketTap::CapturePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captureOpen ? m_capture.Path() : std::string();
}

}  // namespace qzv::host
