// Time-outs of the serial driver's reads and writes.
#include "serial_timeouts.h"

#include <climits>

namespace ce::detail::serial {
namespace {

// Turns COMMTIMEOUTS and a byte count into a deadline and, for reads, into rules for ending
// sooner. The deadline is a fixed moment, and PollTimeout works out what is left of it at each
// call, so the repeated waits of one transfer share one budget. A moment already past gives 0, not
// a negative number, which poll would take as no limit.
int ToPollMs(Clock::duration left)
{
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Deadline TotalDeadline(DWORD dwMultiplier, DWORD dwConstant, DWORD cb)
{
    if (dwMultiplier == 0 && dwConstant == 0) {
        return Deadline::Never();
    }
    // Widened before multiplying so that the product cannot wrap. A multiplier of 10, a count of
    // 100 and a constant of 50 give 1050 ms.
    return Deadline::After(uint64_t{dwMultiplier} * cb + dwConstant);
}

}  // namespace

Deadline Deadline::After(uint64_t ms)
{
    Deadline d;
    d.m_fNever = false;
    // 49 days is as good as a product of two DWORDs for any run of the program.
    const DWORD dwCapped = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    d.m_at = *DeadlineAfter(dwCapped);
    return d;
}

bool Deadline::Passed() const
{
    return !m_fNever && Clock::now() >= m_at;
}

int Deadline::PollTimeout() const
{
    return m_fNever ? -1 : ToPollMs(m_at - Clock::now());
}

int Deadline::PollTimeoutWithin(DWORD ms) const
{
    const int bound = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    const int own = PollTimeout();
    // A negative own means no deadline, so the bound decides. With a bound of 20, 500 ms left
    // gives 20 and 5 ms left gives 5.
    return own < 0 || own > bound ? bound : own;
}

ReadPlan PlanRead(const COMMTIMEOUTS& t, DWORD cbToRead)
{
    ReadPlan plan;
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD) {
        plan.fOnAny = true;
        if (t.ReadTotalTimeoutConstant == 0) {
            // A constant of MAXDWORD matches neither branch and leaves total at never: the read
            // waits for a first byte without limit.
            plan.fAtOnce = true;
        } else if (t.ReadTotalTimeoutConstant != MAXDWORD) {
            plan.total = Deadline::After(t.ReadTotalTimeoutConstant);
        }
        return plan;
    }
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
        plan.fAtOnce = true;
        return plan;
    }
    plan.total = TotalDeadline(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, cbToRead);
    // Here MAXDWORD is a mark, not a length, so it sets fOnAny and is kept out of dwIntervalMs.
    if (t.ReadIntervalTimeout == MAXDWORD) {
        plan.fOnAny = true;
    } else {
        plan.dwIntervalMs = t.ReadIntervalTimeout;
    }
    return plan;
}

Deadline PlanWrite(const COMMTIMEOUTS& t, DWORD cbToWrite)
{
    return TotalDeadline(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, cbToWrite);
}

}  // namespace ce::detail::serial
