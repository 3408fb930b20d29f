// Kernel objects and services: events, threads, waits, critical sections,
// ticks, last error, interlocked operations and the local heap.
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Events. Named events are shared by every user of the platform: creating
// an existing name opens it, keeps its state and sets ERROR_ALREADY_EXISTS.
#define EVENT_ALL_ACCESS 0x001F0003u
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES pAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR pszName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR pszName);
BOOL EventModify(HANDLE hEvent, DWORD dwFunction);
BOOL SetEventData(HANDLE hEvent, DWORD dwData);
DWORD GetEventData(HANDLE hEvent);

// The target defines these as EventModify calls. A pulse releases what
// waits at that moment (one waiter of an auto-reset event) and is otherwise
// lost.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
BOOL PulseEvent(HANDLE hEvent);

// Threads. Priorities run from 0 (highest) to 255 (lowest).
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID pParameter);
#define CREATE_SUSPENDED 0x00000004u
#define THREAD_PRIORITY_NORMAL 3
#define STILL_ACTIVE 259u

HANDLE CreateThread(LPSECURITY_ATTRIBUTES pAttributes, DWORD cbStack,
                    LPTHREAD_START_ROUTINE pfnStart, LPVOID pParameter, DWORD dwFlags,
                    LPDWORD pdwThreadId);
// Starts a thread created with CREATE_SUSPENDED; returns the previous
// suspend count (0 or 1), or 0xFFFFFFFF for a bad handle.
DWORD ResumeThread(HANDLE hThread);
BOOL CeSetThreadPriority(HANDLE hThread, int nPriority);
int CeGetThreadPriority(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD pdwExitCode);
DWORD GetCurrentThreadId(void);

// Waits, on events and threads.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

DWORD WaitForSingleObject(HANDLE hObject, DWORD dwMilliseconds);

// Closes any handle of the platform: event, thread, file, device, key.
BOOL CloseHandle(HANDLE hObject);

void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount(void);  // milliseconds, 32 bits, wraps

// A monotonic counter of high resolution (nanoseconds here) and its
// frequency; both always succeed.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;
BOOL QueryPerformanceCounter(LARGE_INTEGER* pCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* pFrequency);

// The processor. dwNumberOfProcessors counts the processors this process
// may run on (its affinity): 1 on the target, and under `taskset -c N`.
typedef struct _SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
void GetSystemInfo(LPSYSTEM_INFO pSystemInfo);

DWORD GetLastError(void);
void SetLastError(DWORD dwError);

// Critical sections are re-entrant, as on the target.
typedef struct _CRITICAL_SECTION {
    void* pImpl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION pcs);
void DeleteCriticalSection(LPCRITICAL_SECTION pcs);
void EnterCriticalSection(LPCRITICAL_SECTION pcs);
void LeaveCriticalSection(LPCRITICAL_SECTION pcs);

// Interlocked operations, each a full barrier.
LONG InterlockedIncrement(LONG volatile* p);
LONG InterlockedDecrement(LONG volatile* p);
LONG InterlockedExchange(LONG volatile* p, LONG value);
LONG InterlockedExchangeAdd(LONG volatile* p, LONG value);
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand);

// Local heap.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT uFlags, size_t cbBytes);
HLOCAL LocalFree(HLOCAL hMem);  // null on success

BOOL DisableThreadLibraryCalls(HMODULE hModule);

#ifdef __cplusplus
}
#endif
