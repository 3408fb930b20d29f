// Packets the stack delivered to its user, queued for a consumer that
// waits for them one by one (the demo).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "host/lib/hci_packets.h"

namespace qzv::host {

class DeliveredQueue {
public:
    void Push(const Bytes& packet);
    // The oldest packet; nullopt after the time-out or once closed.
    std::optional<Bytes> Next(std::chrono::milliseconds timeout);
    void Clear();
    // Ends every wait, now and later.
    void Close();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Bytes> m_packets;
    bool m_closed = false;
};

}  // namespace qzv::host
