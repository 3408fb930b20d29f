// Futex waits, and the watcher that keeps the deadlines of the long ones.
#include "word_wait.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "call_counts.h"

namespace ce::detail {
namespace {

// Waits that end sooner keep a kernel timer of their own: one of them
// would mostly wake the watcher to sleep shorter, which costs more.
constexpr std::chrono::milliseconds kWatchedFrom(20);

long Futex(std::atomic<uint32_t>* pWord, int op, uint32_t value, const timespec* pTime)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one plain word");
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), op, value, pTime, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

// The steady clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET.
timespec MonotonicTime(Clock::time_point at)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Blocks while the word is 0 and the deadline has not passed, with a
// kernel timer when there is a deadline.
uint32_t BlockTimed(std::atomic<uint32_t>& word, const std::optional<Clock::time_point>& deadline)
{
    bool fCounted = false;
    for (;;) {
        const uint32_t state = word.load(std::memory_order_acquire);
        if (state != 0) {
            return state;
        }
        timespec at{};
        if (deadline) {
            if (Clock::now() >= *deadline) {
                return 0;
            }
            at = MonotonicTime(*deadline);
            if (!fCounted) {
                CountCall(Counted::WaitTimer);
                fCounted = true;
            }
        }
        Futex(&word, FUTEX_WAIT_BITSET_PRIVATE, 0, deadline ? &at : nullptr);
    }
}

// A wait whose deadline the watcher keeps, on the waiter's stack: linked
// from Watch until Forget, and only then may its word go.
struct WatchedWait {
    std::atomic<uint32_t>* pWord = nullptr;
    Clock::time_point deadline;
    bool fDue = false;  // its deadline has passed and its word says so
    WatchedWait* pPrev = nullptr;
    WatchedWait* pNext = nullptr;
};

// One thread for the process, started with the platform, so that it is
// there before any test counts the process's threads. It lives as long as
// the process, as the target's kernel does; a forked child starts its own
// at its first long wait.
class Watcher {
public:
    static Watcher& Instance()
    {
        static Watcher* watcher = new Watcher;  // waits outlive statics
        return *watcher;
    }

    // False when there is no watcher (its thread could not be started):
    // the wait then keeps a timer of its own.
    bool Watch(WatchedWait* pWait)
    {
        bool fSooner = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_fRunning && !StartLocked()) {
                return false;
            }
            pWait->pNext = m_pFirst;
            if (m_pFirst != nullptr) {
                m_pFirst->pPrev = pWait;
            }
            m_pFirst = pWait;
            // A deadline before the watcher's next look moves the look
            // forward. Each look sets the next to the earliest deadline it
            // holds, so this happens at most about once for each look.
            if (pWait->deadline < m_nextLook) {
                m_nextLook = pWait->deadline;
                fSooner = true;
            }
        }
        if (fSooner) {
            m_wake.fetch_add(1, std::memory_order_release);
            Futex(&m_wake, FUTEX_WAKE_PRIVATE, 1, nullptr);
        }
        return true;
    }

    void Forget(WatchedWait* pWait)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (pWait->pPrev != nullptr ? pWait->pPrev->pNext : m_pFirst) = pWait->pNext;
        if (pWait->pNext != nullptr) {
            pWait->pNext->pPrev = pWait->pPrev;
        }
    }

private:
    Watcher()
    {
        ::pthread_atfork([] { Instance().m_mutex.lock(); }, [] { Instance().m_mutex.unlock(); },
                         [] { Instance().ForkedChild(); });
        std::lock_guard<std::mutex> lock(m_mutex);
        StartLocked();
    }

    // Only the thread that forked lives on in the child, and it was not
    // waiting.
    void ForkedChild()
    {
        m_fRunning = false;
        m_pFirst = nullptr;
        m_nextLook = Clock::time_point::max();
        m_mutex.unlock();
    }

    // With every signal blocked: the thread starts before a program sets
    // up its signal handling, and a signal delivered to it would take the
    // default action.
    // False when the thread cannot be started (the process is out of
    // threads); a later long wait tries again.
    bool StartLocked()
    {
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            std::thread([this] { Run(); }).detach();
            m_fRunning = true;
        } catch (const std::system_error&) {
            m_fRunning = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return m_fRunning;
    }

    // Marks and wakes each wait whose deadline has passed, then sleeps
    // until the earliest of the others, or until a sooner one comes.
    void Run()
    {
        ::pthread_setname_np(::pthread_self(), "ce-timeouts");
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (WatchedWait* pWait = m_pFirst; pWait != nullptr; pWait = pWait->pNext) {
                if (pWait->fDue) {
                    continue;
                }
                if (pWait->deadline <= now) {
                    pWait->fDue = true;
                    pWait->pWord->fetch_or(kWordDeadlinePassed, std::memory_order_release);
                    Futex(pWait->pWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
                } else if (pWait->deadline < next) {
                    next = pWait->deadline;
                }
            }
            m_nextLook = next;
            const uint32_t seen = m_wake.load(std::memory_order_acquire);
            lock.unlock();
            const timespec at = MonotonicTime(next);
            Futex(&m_wake, FUTEX_WAIT_BITSET_PRIVATE, seen,
                  next == Clock::time_point::max() ? nullptr : &at);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    WatchedWait* m_pFirst = nullptr;
    // When the watcher looks next; max while it holds no deadline.
    Clock::time_point m_nextLook = Clock::time_point::max();
    std::atomic<uint32_t> m_wake{0};  // bumped to make it look again
    bool m_fRunning = false;
};

const bool g_watcherStarted = (Watcher::Instance(), true);

}  // namespace

uint32_t BlockOnWord(std::atomic<uint32_t>& word, DWORD dwMilliseconds)
{
    const uint32_t state = word.load(std::memory_order_acquire);
    if (state != 0 || dwMilliseconds == 0) {
        return state;
    }
    const auto deadline = DeadlineAfter(dwMilliseconds);
    if (!deadline || std::chrono::milliseconds(dwMilliseconds) < kWatchedFrom) {
        return BlockTimed(word, deadline);
    }
    WatchedWait wait;
    wait.pWord = &word;
    wait.deadline = *deadline;
    if (!Watcher::Instance().Watch(&wait)) {
        return BlockTimed(word, deadline);
    }
    // Ended by a store of its waker or by the watcher's bit, whichever came.
    uint32_t value = word.load(std::memory_order_acquire);
    while (value == 0) {
        Futex(&word, FUTEX_WAIT_PRIVATE, 0, nullptr);
        value = word.load(std::memory_order_acquire);
    }
    Watcher::Instance().Forget(&wait);
    return value & ~kWordDeadlinePassed;
}

void WakeWord(std::atomic<uint32_t>* pWord)
{
    Futex(pWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

}  // namespace ce::detail
