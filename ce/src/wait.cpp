// WaitForSingleObject and the one place where a time-out becomes a
// deadline.
#include <sched.h>

#include <mutex>
#include <set>

#include "call_counts.h"
#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

// Events whose timed waits count as sleeps while fast sleep is on.
struct FastWaits {
    std::mutex mutex;
    std::set<HANDLE> handles;
};

FastWaits& Fast()
{
    // Allocated at first use and never destroyed, so neither the order of static initialisation
    // nor a wait during process exit can meet a dead mutex.
    static FastWaits* waits = new FastWaits;
    return *waits;
}

bool IsFastWait(HANDLE h)
{
    std::lock_guard<std::mutex> lock(Fast().mutex);
    return Fast().handles.count(h) != 0;
}

const bool g_resetRegistered = RegisterResetHook([] {
    std::lock_guard<std::mutex> lock(Fast().mutex);
    Fast().handles.clear();
});

}  // namespace

// An empty result means no limit. A time-out of 0 gives now itself, a deadline already reached.
std::optional<Clock::time_point> DeadlineAfter(DWORD dwMilliseconds, Clock::time_point now)
{
    if (dwMilliseconds == INFINITE) {
        return std::nullopt;
    }
    return now + std::chrono::milliseconds(dwMilliseconds);
}

}  // namespace ce::detail

using namespace ce::detail;

extern "C" DWORD WaitForSingleObject(HANDLE hObject, DWORD dwMilliseconds)
{
    // Counted first, so calls that fail by injection or on a bad handle count too.
    CountCall(Counted::EventWait);
    DWORD dwError = 0;
    // An injected failure returns before the lookup and the journal, so it leaves no journal entry
    // here.
    if (InjectedFault("WaitForSingleObject", &dwError)) {
        SetLastError(dwError);
        return WAIT_FAILED;
    }
    auto object = LookupHandle(hObject);
    if (JournalOn()) {
        JournalRecord("WaitForSingleObject",
                      DescribeHandle(hObject, object.get()) + " " +
                          (dwMilliseconds == INFINITE ? std::string("INFINITE")
                                                      : std::to_string(dwMilliseconds)));
    }
    if (!object) {
        return WAIT_FAILED;
    }
    // Only finite, nonzero waits are shortened: INFINITE must not turn into a time-out, and 0 is a
    // poll already.
    if (dwMilliseconds != INFINITE && dwMilliseconds != 0 && FastSleepOn() &&
        IsFastWait(hObject)) {
        // A poll still takes a signal that is there; otherwise the time-out is reported at once.
        // The yield gives other threads a turn when the caller waits in a loop.
        DWORD dwResult = object->Wait(0);
        if (dwResult == WAIT_TIMEOUT) {
            sched_yield();
        }
        return dwResult;
    }
    return object->Wait(dwMilliseconds);
}

namespace ce::test {

// Keyed by handle value and without effect until fast sleep is on. Adding a handle twice keeps one
// entry, and removing an absent one does nothing.
void SetFastWait(HANDLE hEvent, bool on)
{
    std::lock_guard<std::mutex> lock(ce::detail::Fast().mutex);
    if (on) {
        ce::detail::Fast().handles.insert(hEvent);
    } else {
        ce::detail::Fast().handles.erase(hEvent);
    }
}

}  // namespace ce::test
