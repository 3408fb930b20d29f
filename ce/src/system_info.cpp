// GetSystemInfo: what a driver asks about the processor.
#include <sched.h>
#include <unistd.h>

#include "platform_internal.h"

namespace ce::detail {

DWORD ProcessorsAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 is the calling thread, so this counts the processors it may run on, not those
    // installed: pinned to 2 of 8 it gives 2. A failure counts as 1, which makes WaitSpin look
    // once instead of spinning.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<DWORD>(count) : 1;
}

}  // namespace ce::detail

extern "C" void GetSystemInfo(LPSYSTEM_INFO pSystemInfo)
{
    if (pSystemInfo == nullptr) {
        return;
    }
    *pSystemInfo = SYSTEM_INFO{};
    const DWORD dwPage = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    pSystemInfo->dwPageSize = dwPage;
    pSystemInfo->dwAllocationGranularity = 64 * 1024;
    pSystemInfo->dwNumberOfProcessors = ce::detail::ProcessorsAvailable();
    pSystemInfo->dwActiveProcessorMask = 1;
}
