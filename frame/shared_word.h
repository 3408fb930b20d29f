// Access to words that two threads share without a lock. Each store is a
// full barrier through the platform's interlocked operations, which both the
// target and this platform provide, and so is each read where nothing
// better is known: an interlocked compare-exchange that changes nothing.
// With GCC and Clang a read is a sequentially consistent load instead,
// which orders every access as the interlocked read did (the stores are
// interlocked) but does not take the word's cache line from the other
// threads that read it: the hand-off's words are read many times a packet
// by both sides.
#pragma once

#include <windows.h>

// The stores are the interlocked exchange itself, which GCC and Clang build
// in place (the same locked exchange) instead of calling the platform.
#if defined(__GNUC__)
#define SHARED_GET(w) ((DWORD)__atomic_load_n((LONG volatile*)&(w), __ATOMIC_SEQ_CST))
#define SHARED_GETP(p) __atomic_load_n((PVOID volatile*)&(p), __ATOMIC_SEQ_CST)
#define SHARED_SET(w, v) ((void)__atomic_exchange_n((LONG volatile*)&(w), (LONG)(v), __ATOMIC_SEQ_CST))
#define SHARED_SETP(p, v) \
    ((void)__atomic_exchange_n((PVOID volatile*)&(p), (PVOID)(v), __ATOMIC_SEQ_CST))
#else
#define SHARED_GET(w) ((DWORD)InterlockedCompareExchange((LONG volatile*)&(w), 0, 0))
#define SHARED_GETP(p) InterlockedCompareExchangePointer((PVOID volatile*)&(p), NULL, NULL)
#define SHARED_SET(w, v) ((void)InterlockedExchange((LONG volatile*)&(w), (LONG)(v)))
#define SHARED_SETP(p, v) ((void)InterlockedExchangePointer((PVOID volatile*)&(p), (PVOID)(v)))
#endif
// A look at a shared word without a barrier, for the spins that wait for
// it to change: an aligned word is never torn, but the look may find an
// older value, and a value it finds is read again with SHARED_GET before
// anything else is read. Where SHARED_GET is an interlocked operation, one
// at every look would take the word's cache line from the thread about to
// write it.
#if defined(__GNUC__)
#define SHARED_PEEK(w) ((DWORD)__atomic_load_n((LONG volatile*)&(w), __ATOMIC_RELAXED))
#else
#define SHARED_PEEK(w) (*(DWORD const volatile*)&(w))
#endif
