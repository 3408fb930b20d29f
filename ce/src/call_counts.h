// Counters of the platform calls a driver makes and of what they cost:
// always on, each a relaxed add to the calling thread's own counter, so
// that threads on different cores never share a counter's cache line.
#pragma once

#include <atomic>
#include <cstdint>

namespace ce::detail {

enum class Counted {
    ReadFile,
    WriteFile,
    WaitCommEvent,
    SetCommMask,
    EventSet,      // SetEvent and PulseEvent
    EventWait,     // WaitForSingleObject
    WaitBlocked,   // an event wait or a serial call's poll that blocked
    WaitWoken,     // one of those that another thread ended
    WaitTimer,     // an event wait that blocked with a kernel timer of its own
    BytesCopied,   // from the serial receive buffer to a caller's buffer
    Count
};

// One thread's counters. Zero-initialised and defined here, so that every
// user sees there is nothing to construct and a count is a plain add
// through the thread pointer; a thread joins the totals at its first count.
struct ThreadCounts {
    std::atomic<uint64_t> values[static_cast<int>(Counted::Count)];
    bool fJoined;
};
inline thread_local ThreadCounts t_counts;

// Joins the calling thread's counters to the totals, which take them over
// when the thread ends.
void JoinThreadCounts();

inline void CountCall(Counted what, uint64_t n = 1)
{
    if (!t_counts.fJoined) {
        JoinThreadCounts();
    }
    // Written only by this thread; read by others while it runs.
    std::atomic<uint64_t>& value = t_counts.values[static_cast<int>(what)];
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace ce::detail
