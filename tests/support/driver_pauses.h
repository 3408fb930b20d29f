// The driver's own pauses in tests: a recovery's or a scan timer's pause is
// a wait on the unload event, so that the unload can end it; with fast
// sleep on, such a wait returns at once as a Sleep does.
#pragma once

#include <string>

#include "ce/host/testing.h"
#include "frame/lifecycle.h"

namespace qzv::test {

// After ResetPlatform and SetFastSleep(true): fresh unload events, their
// waits fast. The handles of an earlier test died with its platform.
inline void PrepareDriverPauses()
{
    SHARED_SETP(g_hUnloadEvent, nullptr);
    SHARED_SETP(g_hThreadsGoneEvent, nullptr);
    PrepareUnloadEvent();
    ce::test::SetFastWait(static_cast<HANDLE>(SHARED_GETP(g_hUnloadEvent)), true);
}

// Pauses of this length in the journal: a Sleep, or a wait of a driver
// thread on the unload event (no other wait of the driver lasts as long;
// a pause of 0 is a Sleep).
inline size_t DriverPauses(DWORD dwMilliseconds)
{
    const std::string ms = std::to_string(dwMilliseconds);
    size_t count = 0;
    for (const auto& entry : ce::test::Journal()) {
        if ((entry.op == "Sleep" && entry.args == ms) ||
            (dwMilliseconds != 0 && entry.op == "WaitForSingleObject" &&
             entry.args.size() > ms.size() &&
             entry.args.compare(entry.args.size() - ms.size() - 1, std::string::npos, " " + ms) == 0)) {
            ++count;
        }
    }
    return count;
}

// Before the platform is reset.
inline void ForgetDriverPauses()
{
    for (HANDLE* ph : {&g_hUnloadEvent, &g_hThreadsGoneEvent}) {
        HANDLE h = static_cast<HANDLE>(SHARED_GETP(*ph));
        if (h != nullptr) {
            CloseHandle(h);
        }
        SHARED_SETP(*ph, nullptr);
    }
}

}  // namespace qzv::test
