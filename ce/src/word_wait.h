// Blocking on a futex word until another thread changes it, or until a
// deadline. A futex wait with a time-out arms a kernel timer each time it
// blocks, and a driver blocks at nearly every packet on one processor, each
// wait with a time-out of seconds that almost never runs out. So a wait
// whose deadline is far blocks without a timer and leaves its deadline to
// the watcher, one platform thread that sleeps until the earliest deadline
// it holds and wakes the words whose time has come, as the target's kernel
// keeps one list of timed waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform_internal.h"

namespace ce::detail {

// Set in a waiting word by the watcher once the wait's deadline has
// passed; the word's owner reads the word without it.
constexpr uint32_t kWordDeadlinePassed = 0x80000000u;

// Blocks while the word is 0; its value once it is not, or 0 once the
// time-out (from now, in milliseconds; INFINITE: no limit) has passed. A
// wake that changed nothing is waited out. The word's other writers store
// whole values.
uint32_t BlockOnWord(std::atomic<uint32_t>& word, DWORD dwMilliseconds);
// Wakes a thread blocked on the word. The word may be gone by then: a wake
// of an address nobody waits on does nothing, and a waiter that finds its
// word unchanged blocks again.
void WakeWord(std::atomic<uint32_t>* pWord);

}  // namespace ce::detail
