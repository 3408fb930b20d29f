// The calling thread's last error.
#include <windows.h>

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD GetLastError(void)
{
    return t_lastError;
}

extern "C" void SetLastError(DWORD dwError)
{
    t_lastError = dwError;
}
