// Counters of the platform calls a driver makes and of what they cost:
// always on, each a relaxed add to the calling thread's own counter, so
// that threads on different cores never share a counter's cache line.
#pragma once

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

void CountCall(Counted what, uint64_t n = 1);

}  // namespace ce::detail
