// Sleep and the millisecond tick counter. Tests may make Sleep only record
// its duration, and shift the tick counter to reach its wrap quickly.
#include <sched.h>

#include <atomic>
#include <thread>

#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {
std::atomic<bool> g_fastSleep{false};
// Added to the real count modulo 2^32, so a large offset acts as a step backwards.
std::atomic<DWORD> g_tickOffset{0};

// The bool exists only so that the registration runs during static initialisation; the hook puts
// both test settings back to their defaults.
const bool g_resetRegistered = RegisterResetHook([] {
    g_fastSleep.store(false);
    g_tickOffset.store(0);
});
}  // namespace

bool FastSleepOn()
{
    return g_fastSleep.load();
}

uint64_t MonotonicMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace ce::detail

namespace ce::test {
void SetFastSleep(bool on)
{
    ce::detail::g_fastSleep.store(on);
}

void SetTickOffset(DWORD dwOffset)
{
    ce::detail::g_tickOffset.store(dwOffset);
}
}  // namespace ce::test

using namespace ce::detail;

extern "C" void Sleep(DWORD dwMilliseconds)
{
    // Recorded before any branch, so a shortened sleep still journals the duration asked for, and
    // an INFINITE one is journalled before it blocks for good.
    if (JournalOn()) {
        JournalRecord("Sleep", dwMilliseconds == INFINITE ? std::string("INFINITE")
                                                          : std::to_string(dwMilliseconds));
    }
    // Tested before INFINITE: with fast sleep on, even an endless sleep returns after one yield.
    if (g_fastSleep.load() || dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // As a plain number INFINITE would end after about 49.7 days, hence the endless loop.
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

extern "C" DWORD GetTickCount(void)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  Clock::now().time_since_epoch())
                  .count();
    // The cast keeps the low 32 bits and the sum wraps: 0x200 ms with offset 0xFFFFFF00 gives
    // 0x100. Intervals stay right across the wrap when taken as DWORD differences.
    return static_cast<DWORD>(static_cast<uint64_t>(ms)) + g_tickOffset.load();
}

extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* pCount)
{
    if (pCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pCount->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return TRUE;
}

extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* pFrequency)
{
    if (pFrequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Must match the nanosecond unit of QueryPerformanceCounter: a difference of 1500000000 counts
    // is 1.5 s.
    pFrequency->QuadPart = 1000000000;
    return TRUE;
}
