/*
 * Lets a caller send a command and sleep until Offer is handed the packet that answers it. Await
 * lists a pointer to its own local Watch before send() runs, so an answer arriving during send()
 * is kept. The pointer must leave m_watches before Await returns, as the Watch ends there.
 */
#include "host/lib/answer_watches.h"

#include <algorithm>

namespace qzv::host {

std::optional<Bytes> AnswerWatches::Await(std::mutex& mutex, std::condition_variable& changed,
                                          uint16_t opcode, const std::function<bool()>& send,
                                          std::chrono::milliseconds limit,
                                          const std::function<bool()>& stop)
{
    Watch watch{opcode, std::nullopt};
    {
        std::lock_guard<std::mutex> lock(mutex);
        m_watches.push_back(&watch);
    }
    const bool sent = send();
    std::unique_lock<std::mutex> lock(mutex);
    if (sent) {
        changed.wait_for(lock, limit, [&] { return watch.answer.has_value() || (stop && stop()); });
    }
    m_watches.erase(std::find(m_watches.begin(), m_watches.end(), &watch));
    return sent ? std::move(watch.answer) : std::nullopt;
}

bool AnswerWatches::Offer(const Bytes& packet)
{
    const std::optional<uint16_t> answered = AnsweredOpcode(packet);
    for (Watch* watch : m_watches) {
        // A filled watch is passed over, so two waits on one opcode take two answers in turn.
        if (!watch->answer && answered == watch->opcode) {
            watch->answer = packet;
            return true;
        }
    }
    return false;
}

}  // namespace qzv::host
