// The listeners of one kind of platform event, for the observer classes: a
// flag read without the lock keeps the cost of an unobserved event to one
// atomic load, and the lock is held while listeners run, one call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace ce::detail {

template <class Listener>
class ListenerRegistry {
public:
    uint64_t Add(Listener listener)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t id = m_nextId++;
        m_listeners[id] = std::move(listener);
        m_any = true;
        return id;
    }

    void Remove(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listeners.erase(id);
        m_any = !m_listeners.empty();
    }

    bool Any() const { return m_any.load(std::memory_order_relaxed); }

    // Calls call(listener) for each listener, in the order they were added.
    template <class Call>
    void ForEach(Call call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, listener] : m_listeners) {
            call(listener);
        }
    }

private:
    std::mutex m_mutex;
    std::map<uint64_t, Listener> m_listeners;
    uint64_t m_nextId = 1;
    std::atomic<bool> m_any{false};
};

}  // namespace ce::detail
