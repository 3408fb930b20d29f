// WaitForSingleObject and the one place where a time-out becomes a
// deadline.
#include "platform_internal.h"

namespace ce::detail {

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
    DWORD dwError = 0;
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
    return object->Wait(dwMilliseconds);
}
