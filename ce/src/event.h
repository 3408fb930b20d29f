// Event objects: manual or auto reset, optionally named.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "object.h"

namespace ce::detail {

class EventObject : public KernelObject {
public:
    EventObject* AsEvent() override { return this; }
    EventObject(bool bManualReset, bool bInitialState, std::u16string name);

    DWORD Wait(DWORD dwMilliseconds) override;
    std::string Describe() const override { return m_nameUtf8; }

    void Set();
    void Reset();
    // Releases what waits now (every waiter, or the first of an auto-reset
    // event) and leaves the event unsignalled; lost when nothing waits.
    void Pulse();
    void SetData(DWORD dwData);
    DWORD Data() const;
    const std::u16string& Name() const { return m_name; }
    // For tests: blocks until at least `count` threads wait on the event,
    // or the time-out passes; true when they do.
    bool WaitForWaiters(size_t count, DWORD dwMilliseconds);
    // For tests: when hopeless() holds (asked under the lock, and only when
    // a timed wait is in progress), ends every timed wait in progress with
    // WAIT_TIMEOUT, as if its time had run out. How many it ended.
    size_t EndHopelessWaits(const std::function<bool()>& hopeless);
    // For tests: waits that returned WAIT_TIMEOUT without blocking.
    uint64_t ImmediateTimeouts() const;

private:
    // On the waiting thread's stack, linked into the list while it waits,
    // so that a wait allocates nothing. The waiter blocks on its own word
    // (a futex), which whoever ends its wait sets under the lock: a
    // release wakes exactly the thread it chose, without a condition
    // variable's bookkeeping and the waiter's taking the lock again. The
    // timeout watcher may add its bit once the deadline has passed
    // (word_wait.h); the state is read without it.
    enum : uint32_t { kWaiting = 0, kReleased = 1, kExpired = 2 };  // kExpired: EndHopelessWaits
    struct Waiter {
        bool timed = false;
        std::atomic<uint32_t> state{kWaiting};
        Waiter* pPrev = nullptr;
        Waiter* pNext = nullptr;
    };
    // Waiters ended under the lock, to be woken once it is let go.
    struct Wakes {
        static constexpr size_t kMax = 8;
        std::atomic<uint32_t>* apWords[kMax];
        size_t cWords = 0;
    };
    void LinkLocked(Waiter* pWaiter);
    void UnlinkLocked(Waiter* pWaiter);
    void EndLocked(Waiter* pWaiter, uint32_t state, Wakes* pWakes);
    void ReleaseFirstLocked(Wakes* pWakes);
    void ReleaseAllLocked(Wakes* pWakes);
    static void WakeAll(const Wakes& wakes);

    const bool m_manualReset;
    const std::u16string m_name;
    const std::string m_nameUtf8;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // a new waiter arrived (WaitForWaiters)
    bool m_signalled;
    DWORD m_data = 0;
    // Threads blocked in Wait, in arrival order; a waiter is released by
    // marking its entry, so a release goes to exactly the waiters that were
    // there at that moment.
    Waiter* m_pFirstWaiter = nullptr;
    Waiter* m_pLastWaiter = nullptr;
    size_t m_cWaiters = 0;
    uint64_t m_cImmediateTimeouts = 0;
};

}  // namespace ce::detail
