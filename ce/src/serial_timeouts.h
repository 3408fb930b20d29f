// COMMTIMEOUTS turned into what one ReadFile or WriteFile call does.
//
// Reads, by (interval, multiplier, constant):
//   MAXDWORD, 0, 0                return at once with what is buffered;
//   MAXDWORD, MAXDWORD, 0         the same;
//   MAXDWORD, MAXDWORD, c         wait up to c ms for a first byte, then
//                                 return at once with what is there;
//   0, 0, 0                       wait until every byte asked for is read;
//   otherwise                     a total deadline of multiplier * count +
//                                 constant ms (none when both are 0), and,
//                                 once a byte has come, at most interval ms
//                                 of silence (an interval of MAXDWORD ends
//                                 the call as soon as a byte has come).
// The interval is measured from the moment the buffered bytes ran out, not
// per byte on the wire: close enough for a driver that reads what is there.
//
// Writes: a total deadline of multiplier * count + constant ms, none when
// both are 0.
#pragma once

#include "platform_internal.h"

namespace ce::detail::serial {

// A moment by which a wait ends, or never.
class Deadline {
public:
    static Deadline Never() { return Deadline(); }
    // Milliseconds from now; 64 bits, so that a product of two DWORDs fits.
    static Deadline After(uint64_t ms);

    bool IsNever() const { return m_fNever; }
    bool Passed() const;
    // For poll(): -1 when never, else the milliseconds left rounded up (so
    // a wait never ends before the deadline) and capped to what an int holds.
    int PollTimeout() const;
    // As PollTimeout, but no more than ms.
    int PollTimeoutWithin(DWORD ms) const;

private:
    Deadline() = default;
    bool m_fNever = true;
    Clock::time_point m_at{};
};

struct ReadPlan {
    bool fAtOnce = false;    // never wait
    bool fOnAny = false;     // end once at least one byte was delivered
    Deadline total = Deadline::Never();
    DWORD dwIntervalMs = 0;  // 0: no limit on the silence after a byte
};

ReadPlan PlanRead(const COMMTIMEOUTS& timeouts, DWORD cbToRead);
Deadline PlanWrite(const COMMTIMEOUTS& timeouts, DWORD cbToWrite);

}  // namespace ce::detail::serial
