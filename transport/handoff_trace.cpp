// The hand-off trace (transport/handoff_trace.h); empty unless built with
// the QZV_HANDOFF_TRACE option.
#include "transport/handoff.h"

#ifdef QZV_HANDOFF_TRACE

// Keeps one time mark per point; a pass adds the nanoseconds since its start point's mark to the
// end point's sum and count, unless the span is left out.
ULONGLONG g_allTraceSum[TRACE_POINTS];
ULONGLONG g_allTraceCount[TRACE_POINTS];
static ULONGLONG g_allTraceMark[TRACE_POINTS];

static ULONGLONG TraceNow(void)
{
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (ULONGLONG)count.QuadPart * 1000000000ull / (ULONGLONG)frequency.QuadPart;
}

void TraceSpan(int iPoint, int iFrom)
{
    ULONGLONG now = TraceNow();
    ULONGLONG from = g_allTraceMark[iFrom];
    // A zero mark means not passed since the reset; a mark later than now would wrap the unsigned
    // difference. 99999 ns counts, 100000 does not.
    if (from != 0 && now >= from && now - from < 100000ull) {
        g_allTraceSum[iPoint] += now - from;
        g_allTraceCount[iPoint]++;
    }
    // Stored even when the span was left out, so later spans start from this pass.
    g_allTraceMark[iPoint] = now;
}

void TraceReset(void)
{
    for (int i = 0; i < TRACE_POINTS; i++) {
        g_allTraceSum[i] = 0;
        g_allTraceCount[i] = 0;
        g_allTraceMark[i] = 0;
    }
}

#endif
