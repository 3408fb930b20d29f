// Access to words that two threads share without a lock. Each access is a
// full barrier through the platform's interlocked operations, which both the
// target and this platform provide.
#pragma once

#include <windows.h>

#define SHARED_GET(w) ((DWORD)InterlockedCompareExchange((LONG volatile*)&(w), 0, 0))
#define SHARED_SET(w, v) ((void)InterlockedExchange((LONG volatile*)&(w), (LONG)(v)))
#define SHARED_GETP(p) InterlockedCompareExchangePointer((PVOID volatile*)&(p), NULL, NULL)
#define SHARED_SETP(p, v) ((void)InterlockedExchangePointer((PVOID volatile*)&(p), (PVOID)(v)))
