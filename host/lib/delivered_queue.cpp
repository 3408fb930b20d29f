// The delivered-packet queue.
#include "host/lib/delivered_queue.h"

namespace qzv::host {

// Keeps its own copy at the back, so Next hands packets out in the order they came.
void DeliveredQueue::Push(const Bytes& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.push_back(packet);
    m_changed.notify_all();
}

std::optional<Bytes> DeliveredQueue::Next(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested again at each wake-up, so a spurious one does not end the wait.
    // Closing wins over queued packets: those still held are not handed out.
    if (!m_changed.wait_for(lock, timeout, [this] { return m_closed || !m_packets.empty(); }) ||
        m_closed) {
        return std::nullopt;
    }
    Bytes packet = std::move(m_packets.front());
    m_packets.pop_front();
    return packet;
}

void DeliveredQueue::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.clear();
}

void DeliveredQueue::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

}  // namespace qzv::host
