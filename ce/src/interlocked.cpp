// Interlocked operations: sequentially consistent atomics, each a full
// barrier as on the target.
#include <windows.h>

// Carries out each operation with one compiler atomic builtin on the caller's variable and keeps
// no state of its own. Increment and decrement return the new value; the other calls return the
// one found before.
extern "C" LONG InterlockedIncrement(LONG volatile* p)
{
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

extern "C" LONG InterlockedDecrement(LONG volatile* p)
{
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

extern "C" LONG InterlockedExchange(LONG volatile* p, LONG value)
{
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}

// Adding 3 to 5 stores 8 and returns 5.
extern "C" LONG InterlockedExchangeAdd(LONG volatile* p, LONG value)
{
    return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}

extern "C" LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin writes the value found into comparand: with 7 stored and 5
    // expected, 7 stays and comparand becomes 7. The false asks for the strong form, which does
    // not fail spuriously.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;  // the value found, whether or not it was replaced
}

extern "C" PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value)
{
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}

extern "C" PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange,
                                                   PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
