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
    // The flag is set only after a successful open, and under the mutex that Emit and CapturePath
    // read it with.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_captureOpen = true;
    return true;
}

void PacketTap::Record(Direction direction, const Bytes& packet,
                       std::chrono::system_clock::time_point at)
{
    std::lock_guard<std::mutex> order(m_orderMutex);
    // Only received packets are held. With no send in the driver the queue is already empty,
    // because ReleaseHeld drains it when the last send ends, so emitting directly cannot overtake
    // a held packet.
    if (direction == Direction::kReceived && !m_sendsInDriver.empty()) {
        m_held.push_back(Held{packet, at, m_lastTicket});
        return;
    }
    Emit(direction, packet, at);
}

uint64_t PacketTap::BeginSend()
{
    std::lock_guard<std::mutex> order(m_orderMutex);
    // Tickets only grow, so the first element of the set is the oldest send still in the driver.
    m_sendsInDriver.insert(++m_lastTicket);
    return m_lastTicket;
}

void PacketTap::EndSend(uint64_t ticket, const Bytes* sent,
                        std::chrono::system_clock::time_point at)
{
    std::lock_guard<std::mutex> order(m_orderMutex);
    // The send is emitted before its ticket is erased and the queue released, which puts a command
    // ahead of its answer. A refused send still has to end here, or the packets held behind it
    // would stay held.
    if (sent != nullptr) {
        Emit(Direction::kSent, *sent, at);
    }
    m_sendsInDriver.erase(ticket);
    ReleaseHeld();
}

// Held packets go out once every send announced before them has ended.
void PacketTap::ReleaseHeld()
{
    // With sends 1 and 2 in the driver, a packet that arrived after both has newestSend 2: when 1
    // ends, the oldest is 2, which is not above 2, so it waits for 2 to end. A packet that arrived
    // before send 2 was announced has newestSend 1 and goes out as soon as 1 ends. Looking only at
    // the front keeps the order of arrival.
    while (!m_held.empty() &&
           (m_sendsInDriver.empty() || *m_sendsInDriver.begin() > m_held.front().newestSend)) {
        Emit(Direction::kReceived, m_held.front().packet, m_held.front().at);
        m_held.pop_front();
    }
}

void PacketTap::Emit(Direction direction, const Bytes& packet,
                     std::chrono::system_clock::time_point at)
{
    bool captureOpen;
    {
        // m_mutex covers just the counters and the flag, so Count does not wait for printing or
        // file output; the order of packets is kept by m_orderMutex, which the caller holds.
        std::lock_guard<std::mutex> lock(m_mutex);
        TrafficCount& count = direction == Direction::kSent ? m_sent : m_received;
        ++count.packets;
        count.bytes += packet.size();
        captureOpen = m_captureOpen;
    }
    if (m_trace) {
        PrintLine(TraceLine(direction, packet));
    }
    if (m_timeline != nullptr) {
        m_timeline->StackPacket(direction == Direction::kSent, packet, at);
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
