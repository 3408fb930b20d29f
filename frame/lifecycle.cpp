// The link word, the module's locks and the driver's own threads
// (frame/lifecycle.h has the model).
#include "frame/lifecycle.h"

#define LINK_NUMBER_SHIFT 4

#define LOCK_NONE 0
#define LOCK_MAKING 1
#define LOCK_READY 2

// Longest wait of the unload for the driver's threads: a recovery may be
// inside the stack's stop, which closes the transport.
#define UNLOAD_THREAD_WAIT 30000
// Handles kept of running driver threads; one more starts unkept.
#define DRIVER_THREAD_SLOTS 16

DWORD g_dwLinkState;
HANDLE g_hUnloadEvent;
DWORD g_dwDriverThreads;
PFN_UNLOAD_CLOSE g_pfnUnloadClose;

static HANDLE g_ahDriverThreads[DRIVER_THREAD_SLOTS];  // MODULE_LOCK_THREADS
static CRITICAL_SECTION g_acsModule[MODULE_LOCK_COUNT];
static DWORD g_adwLockState[MODULE_LOCK_COUNT];
static DWORD g_fUnloading;
HANDLE g_hThreadsGoneEvent;

// ---------------------------------------------------------------- link

DWORD LinkPhase(DWORD dwLink)
{
    return dwLink & LINK_PHASE_MASK;
}

void SetLinkPhase(DWORD dwPhase)
{
    DWORD dwLink = SHARED_GET(g_dwLinkState);
    SHARED_SET(g_dwLinkState, (dwLink & ~LINK_PHASE_MASK) | dwPhase);
}

void BeginLink(void)
{
    DWORD dwNumber = (SHARED_GET(g_dwLinkState) >> LINK_NUMBER_SHIFT) + 1;
    SHARED_SET(g_dwLinkState, (dwNumber << LINK_NUMBER_SHIFT) | LINK_OPENING);
}

BOOL IsLinkAdmitting(DWORD dwLink)
{
    DWORD dwPhase = LinkPhase(dwLink);
    return dwPhase == LINK_OPEN || dwPhase == LINK_FAILED;
}

// Moves the word from exactly this connection in dwFrom to dwTo.
static BOOL MoveLink(DWORD dwLink, DWORD dwFrom, DWORD dwTo)
{
    LONG lFrom = (LONG)((dwLink & ~LINK_PHASE_MASK) | dwFrom);
    LONG lTo = (LONG)((dwLink & ~LINK_PHASE_MASK) | dwTo);
    return InterlockedCompareExchange((LONG volatile*)&g_dwLinkState, lTo, lFrom) == lFrom;
}

BOOL FailLink(DWORD dwLink)
{
    // A fault while the open is still finishing counts too: the recovery's
    // stop waits for the open, then closes. OPENING is tried first: the open
    // may move it to OPEN between the two tries, never back, so the second
    // finds it there (tried the other way round, an open that ended in
    // between made both miss, and the fault started no recovery).
    return MoveLink(dwLink, LINK_OPENING, LINK_FAILED) || MoveLink(dwLink, LINK_OPEN, LINK_FAILED);
}

void RearmLink(DWORD dwLink)
{
    if (LinkPhase(dwLink) == LINK_FAILED) {
        MoveLink(dwLink, LINK_FAILED, LINK_OPEN);
    }
}

void CompleteLinkOpen(void)
{
    // A fault during the open left it FAILED: it stays so.
    MoveLink(SHARED_GET(g_dwLinkState), LINK_OPENING, LINK_OPEN);
}

BOOL IsSameLiveLink(DWORD dwLink)
{
    DWORD dwNow = SHARED_GET(g_dwLinkState);
    return IsLinkAdmitting(dwNow) && (dwNow & ~LINK_PHASE_MASK) == (dwLink & ~LINK_PHASE_MASK);
}

// ---------------------------------------------------------------- locks

// A lock word moves NONE -> MAKING -> READY once; a caller that finds
// another one making the lock yields until it is ready.
static CRITICAL_SECTION* ReadyLock(DWORD dwLock)
{
    for (;;) {
        DWORD dwState = SHARED_GET(g_adwLockState[dwLock]);
        if (dwState == LOCK_READY) {
            return &g_acsModule[dwLock];
        }
        if (dwState == LOCK_NONE &&
            InterlockedCompareExchange((LONG volatile*)&g_adwLockState[dwLock], LOCK_MAKING,
                                       LOCK_NONE) == LOCK_NONE) {
            InitializeCriticalSection(&g_acsModule[dwLock]);
            // Published after it is made: a caller that sees READY uses it.
            SHARED_SET(g_adwLockState[dwLock], LOCK_READY);
            return &g_acsModule[dwLock];
        }
        Sleep(0);
    }
}

void EnterModuleLock(DWORD dwLock)
{
    EnterCriticalSection(ReadyLock(dwLock));
}

void LeaveModuleLock(DWORD dwLock)
{
    LeaveCriticalSection(&g_acsModule[dwLock]);
}

void DeleteModuleLocks(void)
{
    for (DWORD i = 0; i < MODULE_LOCK_COUNT; i++) {
        if (SHARED_GET(g_adwLockState[i]) == LOCK_READY) {
            DeleteCriticalSection(&g_acsModule[i]);
            SHARED_SET(g_adwLockState[i], LOCK_NONE);
        }
    }
}

// ---------------------------------------------------------------- threads

// Makes a manual-reset event for the slot unless it has one; whoever loses
// a race to fill the slot closes its own.
static HANDLE ModuleEvent(HANDLE* phSlot)
{
    HANDLE hEvent = (HANDLE)SHARED_GETP(*phSlot);
    if (hEvent != NULL) {
        return hEvent;
    }
    hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (hEvent == NULL) {
        return NULL;
    }
    HANDLE hOther = (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)phSlot, hEvent, NULL);
    if (hOther != NULL) {
        CloseHandle(hEvent);
        return hOther;
    }
    return hEvent;
}

void PrepareUnloadEvent(void)
{
    SHARED_SET(g_fUnloading, 0);
    HANDLE hUnload = ModuleEvent(&g_hUnloadEvent);
    if (hUnload != NULL) {
        ResetEvent(hUnload);
    }
    HANDLE hGone = ModuleEvent(&g_hThreadsGoneEvent);
    if (hGone != NULL) {
        ResetEvent(hGone);
    }
}

void ResumeDriverThreads(void)
{
    SHARED_SET(g_fUnloading, 0);
    HANDLE hUnload = (HANDLE)SHARED_GETP(g_hUnloadEvent);
    if (hUnload != NULL) {
        ResetEvent(hUnload);
    }
    HANDLE hGone = (HANDLE)SHARED_GETP(g_hThreadsGoneEvent);
    if (hGone != NULL) {
        ResetEvent(hGone);
    }
}

BOOL IsUnloading(void)
{
    return SHARED_GET(g_fUnloading) != 0;
}

// Keeps the handle for the unload in a free slot, closing the handles of
// threads that have ended on the way; without a free slot it is closed.
static void KeepThreadHandle(HANDLE hThread)
{
    EnterModuleLock(MODULE_LOCK_THREADS);
    for (DWORD i = 0; i < DRIVER_THREAD_SLOTS && hThread != NULL; i++) {
        HANDLE hKept = g_ahDriverThreads[i];
        if (hKept != NULL && WaitForSingleObject(hKept, 0) != WAIT_TIMEOUT) {
            CloseHandle(hKept);
            hKept = NULL;
            g_ahDriverThreads[i] = NULL;
        }
        if (hKept == NULL) {
            g_ahDriverThreads[i] = hThread;
            hThread = NULL;
        }
    }
    LeaveModuleLock(MODULE_LOCK_THREADS);
    if (hThread != NULL) {
        CloseHandle(hThread);
    }
}

// The unload's last look at its threads: each kept one has ended, or has
// had its last instructions' time; one deadline for all of them, as under
// the loader lock none is signalled before the unload is over.
static void AwaitThreadEnds(void)
{
    DWORD dwStart = GetTickCount();
    HANDLE ahThreads[DRIVER_THREAD_SLOTS];
    EnterModuleLock(MODULE_LOCK_THREADS);
    for (DWORD i = 0; i < DRIVER_THREAD_SLOTS; i++) {
        ahThreads[i] = g_ahDriverThreads[i];
        g_ahDriverThreads[i] = NULL;
    }
    LeaveModuleLock(MODULE_LOCK_THREADS);
    for (DWORD i = 0; i < DRIVER_THREAD_SLOTS; i++) {
        if (ahThreads[i] != NULL) {
            DWORD dwSpent = GetTickCount() - dwStart;
            WaitForSingleObject(ahThreads[i], dwSpent < DRIVER_THREAD_END_WAIT
                                                  ? DRIVER_THREAD_END_WAIT - dwSpent
                                                  : 0);
            CloseHandle(ahThreads[i]);
        }
    }
}

DWORD KeptThreadHandles(void)
{
    DWORD dwKept = 0;
    EnterModuleLock(MODULE_LOCK_THREADS);
    for (DWORD i = 0; i < DRIVER_THREAD_SLOTS; i++) {
        dwKept += g_ahDriverThreads[i] != NULL ? 1 : 0;
    }
    LeaveModuleLock(MODULE_LOCK_THREADS);
    return dwKept;
}

BOOL StartDriverThread(LPTHREAD_START_ROUTINE pfnStart, LPVOID pvArgument)
{
    if (SHARED_GETP(g_hUnloadEvent) == NULL || SHARED_GETP(g_hThreadsGoneEvent) == NULL) {
        ModuleEvent(&g_hUnloadEvent);
        ModuleEvent(&g_hThreadsGoneEvent);
    }
    // Counted first: the unload looks at the count after it has raised its
    // flag, and a thread counted after that finds the flag here.
    InterlockedIncrement((LONG volatile*)&g_dwDriverThreads);
    if (IsUnloading()) {
        LeaveDriverThread();
        return FALSE;
    }
    HANDLE hThread = CreateThread(NULL, 0, pfnStart, pvArgument, 0, NULL);
    if (hThread == NULL) {
        DWORD dwError = GetLastError();
        LeaveDriverThread();
        SetLastError(dwError);
        return FALSE;
    }
    KeepThreadHandle(hThread);
    return TRUE;
}

void LeaveDriverThread(void)
{
    // A thread routine run as a plain call (not through StartDriverThread)
    // was never counted: the count does not go below zero for it.
    LONG lCount;
    do {
        lCount = (LONG)SHARED_GET(g_dwDriverThreads);
        if (lCount == 0) {
            return;
        }
    } while (InterlockedCompareExchange((LONG volatile*)&g_dwDriverThreads, lCount - 1, lCount) !=
             lCount);
    if (lCount == 1 && IsUnloading()) {
        HANDLE hGone = (HANDLE)SHARED_GETP(g_hThreadsGoneEvent);
        if (hGone != NULL) {
            SetEvent(hGone);
        }
    }
}

BOOL DriverPause(DWORD dwMilliseconds)
{
    HANDLE hUnload = (HANDLE)SHARED_GETP(g_hUnloadEvent);
    if (hUnload == NULL || dwMilliseconds == 0) {
        Sleep(dwMilliseconds);
        return !IsUnloading();
    }
    return WaitForSingleObject(hUnload, dwMilliseconds) != WAIT_OBJECT_0;
}

void StopDriverThreads(void)
{
    SHARED_SET(g_fUnloading, 1);
    HANDLE hUnload = (HANDLE)SHARED_GETP(g_hUnloadEvent);
    if (hUnload != NULL) {
        SetEvent(hUnload);
    }
    if (SHARED_GET(g_dwDriverThreads) != 0) {
        HANDLE hGone = (HANDLE)SHARED_GETP(g_hThreadsGoneEvent);
        if (hGone == NULL || WaitForSingleObject(hGone, UNLOAD_THREAD_WAIT) != WAIT_OBJECT_0) {
            NKDbgPrintfW(TEXT("ERROR: DllMain: %u driver threads still running at unload\r\n"),
                         SHARED_GET(g_dwDriverThreads));
        }
    }
    AwaitThreadEnds();
}
