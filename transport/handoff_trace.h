// A measuring aid, built only with the QZV_HANDOFF_TRACE option (off by
// default; when off, HANDOFF_TRACE is nothing at all): the time spans
// between points of the hand-off, summed per span (by its end point) over a
// run. Each span starts at the last time its start point was passed, by
// whichever thread; spans of 100 us or more are left out (a gap between
// batches, not a hand-off). The marks are plain stores that threads race
// on: good for means over many packets, not for a product.
#pragma once

enum TRACE_POINT {
    TRACE_CALLER_POSTING,  // WritePacket, before it posts
    TRACE_CALLER_POSTED,   // WritePacket, after it posted
    TRACE_SERVING,         // dispatch thread, a request seen
    TRACE_TAKEN,           // dispatch thread, the packet copied
    TRACE_WRITTEN,         // dispatch thread, the packet written
    TRACE_COMPLETED,       // dispatch thread, the completion signalled
    TRACE_READ_EMPTY,      // dispatch thread, the read after a completion ended
    TRACE_CALLER_DONE,     // WritePacket, its completion seen
    TRACE_READER_POSTED,   // ReadPacket, its buffer posted
    TRACE_LINE_WOKE,       // dispatch thread, a wait for data ended with data
    TRACE_DELIVERED,       // dispatch thread, a packet handed to its reader
    TRACE_READER_DONE,     // ReadPacket, its packet seen
    TRACE_POINTS
};

#ifdef QZV_HANDOFF_TRACE
extern ULONGLONG g_allTraceSum[TRACE_POINTS];    // ns, by end point
extern ULONGLONG g_allTraceCount[TRACE_POINTS];  // spans summed
// Marks the point; adds the span from iFrom's last mark to iPoint's sum.
void TraceSpan(int iPoint, int iFrom);
void TraceReset(void);
#define HANDOFF_TRACE(iPoint, iFrom) TraceSpan((iPoint), (iFrom))
#else
#define HANDOFF_TRACE(iPoint, iFrom) ((void)0)
#endif
