// How long a comm-event wait looks for a SetCommMask before it blocks.
//
// While a caller posts request after request (packets written back to back)
// the next SetCommMask comes a microsecond or two after the wait begins, and
// a wait that blocks costs a poll, an eventfd write on the caller's side, a
// wake-up and a drain. So a wait first spins for a few microseconds on the
// wake-up flag alone. When the waits end otherwise (data on the line, which
// the spin cannot see without a system call, or nothing at all) every spin
// is in vain and delays the data: after kMisses spins in a row that saw no
// SetCommMask the wait blocks at once, but for every kRetry-th wait, which
// spins again to notice that requests have picked up.
//
// A port keeps one of these for waits that follow a write and one for waits
// that follow a read: in a command's round trip the wait after the command
// ends with the answer's bytes and the wait after the answer with the next
// command's SetCommMask, so one history for both would spin in vain every
// other time, while each alone is steady.
//
// Only the thread that holds the port's wait lock uses one.
#pragma once

#include <atomic>
#include <chrono>

namespace ce::detail::serial {

class WaitSpin {
public:
    // On one processor a spin only keeps the thread it waits for off the
    // core: it looks once instead.
    WaitSpin();

    static constexpr std::chrono::nanoseconds kBudget{10000};
    static constexpr unsigned kMisses = 4;
    static constexpr unsigned kRetry = 16;

    // Spins while the budget of this wait lasts; true as soon as fWake or
    // fStop is set.
    bool Spin(const std::atomic<bool>& fWake, const std::atomic<bool>& fStop);
    // Whether the next Spin runs its budget (else it only looks once).
    bool NextSpins() const { return m_cMisses < kMisses || (m_cWaits + 1) % kRetry == 0; }

private:
    bool m_fAlone;           // one processor to run on
    unsigned m_cMisses = 0;  // spins in a row that saw nothing
    unsigned m_cWaits = 0;
};

}  // namespace ce::detail::serial
