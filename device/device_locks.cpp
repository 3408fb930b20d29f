// The stream device's own locks, made on first use. A lock word moves
// NONE -> MAKING -> READY once; a caller that finds another one making the
// lock yields until it is ready.
#include "device/qzv_stream.h"

#define LOCK_NONE 0
#define LOCK_MAKING 1
#define LOCK_READY 2

static CRITICAL_SECTION g_acsDevice[DEVICE_LOCK_COUNT];
static DWORD g_adwLockState[DEVICE_LOCK_COUNT];

static CRITICAL_SECTION* ReadyLock(DWORD dwLock)
{
    for (;;) {
        DWORD dwState = SHARED_GET(g_adwLockState[dwLock]);
        if (dwState == LOCK_READY) {
            return &g_acsDevice[dwLock];
        }
        if (dwState == LOCK_NONE &&
            InterlockedCompareExchange((LONG volatile*)&g_adwLockState[dwLock], LOCK_MAKING,
                                       LOCK_NONE) == LOCK_NONE) {
            InitializeCriticalSection(&g_acsDevice[dwLock]);
            // Published after it is made: a caller that sees READY uses it.
            SHARED_SET(g_adwLockState[dwLock], LOCK_READY);
            return &g_acsDevice[dwLock];
        }
        Sleep(0);
    }
}

void EnterDeviceLock(DWORD dwLock)
{
    EnterCriticalSection(ReadyLock(dwLock));
}

void LeaveDeviceLock(DWORD dwLock)
{
    LeaveCriticalSection(&g_acsDevice[dwLock]);
}

void DeleteDeviceLocks(void)
{
    for (DWORD i = 0; i < DEVICE_LOCK_COUNT; i++) {
        if (SHARED_GET(g_adwLockState[i]) == LOCK_READY) {
            DeleteCriticalSection(&g_acsDevice[i]);
            SHARED_SET(g_adwLockState[i], LOCK_NONE);
        }
    }
}
