// The posting words of the hand-off (transport/handoff.h describes them).
#include "transport/handoff.h"

#define POSTING_SEQUENCE_SHIFT 4

DWORD NextPosting(DWORD dwPosting)
{
    DWORD dwSequence = (dwPosting >> POSTING_SEQUENCE_SHIFT) + 1;
    return (dwSequence << POSTING_SEQUENCE_SHIFT) | POSTING_POSTED;
}

DWORD PostingAt(DWORD dwPosting, DWORD dwPhase)
{
    return (dwPosting & ~POSTING_PHASE_MASK) | dwPhase;
}

DWORD PostingPhase(DWORD dwPosting)
{
    return dwPosting & POSTING_PHASE_MASK;
}

BOOL MovePosting(DWORD* pdwWord, DWORD dwFrom, DWORD dwPhase)
{
    LONG lTo = (LONG)PostingAt(dwFrom, dwPhase);
    return InterlockedCompareExchange((LONG volatile*)pdwWord, lTo, (LONG)dwFrom) == (LONG)dwFrom;
}

DWORD FinishPosting(DWORD* pdwWord, DWORD dwPosted)
{
    for (;;) {
        DWORD dwNow = SHARED_GET(*pdwWord);
        if (PostingAt(dwNow, 0) != PostingAt(dwPosted, 0)) {
            // Only the lock's owner starts postings; a word of another
            // posting means ours is gone.
            return POSTING_WITHDRAWN;
        }
        switch (PostingPhase(dwNow)) {
        case POSTING_DONE:
            return POSTING_DONE;
        case POSTING_WITHDRAWN:
            return POSTING_WITHDRAWN;
        case POSTING_BUSY:
            // One memory copy on the dispatch thread. Sleep rather than
            // yield, so that a dispatch thread of lower priority gets on.
            Sleep(1);
            break;
        default:
            if (MovePosting(pdwWord, dwNow, POSTING_WITHDRAWN)) {
                return POSTING_WITHDRAWN;
            }
            break;
        }
    }
}

BOOL HandoffMaySpin(void)
{
    // Asked once: the processors a process may run on do not change.
    static DWORD s_dwMaySpin = 2;  // not asked yet
    DWORD dwMaySpin = SHARED_GET(s_dwMaySpin);
    if (dwMaySpin == 2) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        dwMaySpin = (info.dwNumberOfProcessors > 1) ? 1 : 0;
        SHARED_SET(s_dwMaySpin, dwMaySpin);
    }
    return (BOOL)dwMaySpin;
}

// Looks between two readings of the performance counter: a reading costs
// more than a look.
#define HANDOFF_SPIN_CLOCK_LOOKS 8

// Counter ticks in the given time; 0 without a counter fine enough for it.
// Asked at every spin, which only several processors make: a cached value
// would be a 64-bit word that threads share, torn on a 32-bit processor.
static LONGLONG SpinTicks(DWORD dwMicroseconds)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
        return 0;
    }
    return frequency.QuadPart * (LONGLONG)dwMicroseconds / 1000000;
}

void BeginSpin(HANDOFF_SPIN* pSpin, DWORD dwMicroseconds)
{
    pSpin->dwMicroseconds = dwMicroseconds;
    pSpin->dwLooks = 0;
    pSpin->llUntil = 0;
}

BOOL SpinOn(HANDOFF_SPIN* pSpin)
{
    if (pSpin->dwMicroseconds == 0) {
        return FALSE;
    }
    LARGE_INTEGER now;
    // The clock is read from the second look on: a wait answered at its
    // first look, the usual one, never reads it.
    if (pSpin->dwLooks == 0) {
        if (!QueryPerformanceCounter(&now)) {
            return FALSE;
        }
        pSpin->llUntil = now.QuadPart + SpinTicks(pSpin->dwMicroseconds);
    }
    for (volatile DWORD dwPause = 0; dwPause < HANDOFF_SPIN_PAUSE; dwPause = dwPause + 1) {
    }
    pSpin->dwLooks++;
    if (pSpin->dwLooks % HANDOFF_SPIN_CLOCK_LOOKS != 0) {
        return TRUE;
    }
    return QueryPerformanceCounter(&now) && now.QuadPart < pSpin->llUntil;
}

void CopyBytes(BYTE* pDest, const BYTE* pSource, DWORD cbCount)
{
    while (cbCount-- > 0) {
        *pDest++ = *pSource++;
    }
}
