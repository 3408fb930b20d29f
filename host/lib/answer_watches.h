// Commands that someone else sends (through QZV1:, say), each waiting for
// the Command Complete or Command Status that answers it in a stream of
// packets: the stack's, or the wire's. Guarded by its owner's mutex; the
// waits are on its owner's condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "host/lib/hci_packets.h"

namespace qzv::host {

class AnswerWatches {
public:
    // Registers a watch, calls send() with the mutex free, then waits up to
    // limit (or until stop() holds, asked under the mutex) for the answer;
    // nullopt when send() failed or nothing came.
    std::optional<Bytes> Await(std::mutex& mutex, std::condition_variable& changed, uint16_t opcode,
                               const std::function<bool()>& send, std::chrono::milliseconds limit,
                               const std::function<bool()>& stop = nullptr);
    // Under the mutex: gives the packet to the oldest watch it answers;
    // true when one took it (the owner then notifies its waiters).
    bool Offer(const Bytes& packet);

private:
    struct Watch {
        uint16_t opcode;
        std::optional<Bytes> answer;
    };
    std::vector<Watch*> m_watches;  // oldest first
};

}  // namespace qzv::host
