// Event objects: manual or auto reset, optionally named.
#pragma once

#include <condition_variable>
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
    // so that a wait allocates nothing.
    struct Waiter {
        bool timed = false;
        bool released = false;
        bool expired = false;  // ended by EndHopelessWaits
        Waiter* pPrev = nullptr;
        Waiter* pNext = nullptr;
    };
    void LinkLocked(Waiter* pWaiter);
    void UnlinkLocked(Waiter* pWaiter);
    void ReleaseFirstLocked();
    void ReleaseAllLocked();

    const bool m_manualReset;
    const std::u16string m_name;
    const std::string m_nameUtf8;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // a waiter released, or a new one arrived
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
