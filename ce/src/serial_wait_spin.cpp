// Spinning comm-event waits.
#include "serial_wait_spin.h"

#include "platform_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ce::detail::serial {
namespace {

// Tells the core that this is a spin: the sibling hyperthread gets the
// pipeline, and the exit from the loop is not mispredicted.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

WaitSpin::WaitSpin() : m_fAlone(ProcessorsAvailable() == 1) {}

bool WaitSpin::Spin(const std::atomic<bool>& fWake, const std::atomic<bool>& fStop)
{
    const bool fLong = !m_fAlone && NextSpins();
    ++m_cWaits;
    if (!fLong) {
        return fWake.load() || fStop.load();
    }
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kBudget;
    for (;;) {
        // The clock is read through the vDSO, no system call, but less
        // often than the flags.
        for (int i = 0; i < 64; ++i) {
            if (fWake.load(std::memory_order_relaxed) || fStop.load(std::memory_order_relaxed)) {
                m_cMisses = 0;
                return true;
            }
            CpuRelax();
        }
        if (Clock::now() >= until) {
            break;
        }
    }
    if (m_cMisses < kMisses) {
        ++m_cMisses;
    }
    return false;
}

}  // namespace ce::detail::serial
