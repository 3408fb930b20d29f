// Critical sections: re-entrant, as on the target. The mutex lives on the
// heap from Initialize to Delete.
#include <mutex>

#include <windows.h>

namespace {
std::recursive_mutex* MutexOf(LPCRITICAL_SECTION pcs)
{
    return static_cast<std::recursive_mutex*>(pcs->pImpl);
}
}  // namespace

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION pcs)
{
    pcs->pImpl = new std::recursive_mutex;
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION pcs)
{
    delete MutexOf(pcs);
    pcs->pImpl = nullptr;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION pcs)
{
    MutexOf(pcs)->lock();
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION pcs)
{
    MutexOf(pcs)->unlock();
}
