// The dispatch thread: the one reader and writer of the serial port. Each
// pass serves one step of a posted request, then reads and handles one byte
// (a packet-type byte with its packet, or a sleep-protocol byte).
#include "transport/handoff.h"

// Results of the one-byte read of a pass.
#define RX_BYTE 0
#define RX_NONE 1    // a caller announced a request
#define RX_FAILED 2  // the port failed (or was closed)

BOOL IsStale(const DISPATCH_STATE* pState)
{
    return SHARED_GET(pState->pContext->dwGeneration) != pState->dwGeneration;
}

void EndThreadSelf(DISPATCH_STATE* pState)
{
    pState->fStop = TRUE;
    if (!IsStale(pState)) {
        SHARED_SET(pState->pContext->fStopThread, 1);
    }
}

void SetSleepState(DISPATCH_STATE* pState, DWORD dwSleepState)
{
    if (!IsStale(pState)) {
        SHARED_SET(pState->pContext->dwSleepState, dwSleepState);
    }
}

void ProcessSleepInd(DISPATCH_STATE* pState)
{
    if (SHARED_GET(pState->pContext->dwSleepState) != SLEEP_STATE_AWAKE) {
        return;  // already asleep or being woken: dropped
    }
    static const BYTE bAck = HCI_GO_TO_SLEEP_ACK;
    if (!WriteUartPort(pState->hUart, &bAck, 1)) {
        NKDbgPrintfW(TEXT("HCI: ProcessSleepInd(): Send GoToSleepAck failed\r\n"));
        EndThreadSelf(pState);
        return;
    }
    SetSleepState(pState, SLEEP_STATE_ASLEEP);
}

void ProcessWakeUpInd(DISPATCH_STATE* pState)
{
    if (SHARED_GET(pState->pContext->dwSleepState) == SLEEP_STATE_AWAKE) {
        return;  // dropped
    }
    static const BYTE bAck = HCI_WAKE_UP_ACK;
    PowerUpUart(pState->hUart, 0);
    if (!WriteUartPort(pState->hUart, &bAck, 1)) {
        NKDbgPrintfW(TEXT("HCI: ProcessWakeUpInd(): Send WakeUpAck failed\r\n"));
        EndThreadSelf(pState);
        return;
    }
    SetSleepState(pState, SLEEP_STATE_AWAKE);
}

// A fault of this thread's connection: the link moves to FAILED, and the
// one that moved it recovers. Marked before the fault's line, so that
// nobody finds the link quiet between the line and the recovery's start.
static BOOL MarkLinkFailed(DISPATCH_STATE* pState)
{
    if (IsStale(pState) || !FailLink(pState->dwLink)) {
        return FALSE;
    }
    SHARED_SET(pState->pContext->fRecovering, 1);
    return TRUE;
}

static void HandleByte(DISPATCH_STATE* pState, BYTE bReceived)
{
    BOOL fRecover;

    switch (bReceived) {
    case HCI_PACKET_ACL:
    case HCI_PACKET_SCO:
    case HCI_PACKET_EVENT:
        DeliverPacket(pState, bReceived);
        break;
    case HCI_GO_TO_SLEEP_IND:
        ProcessSleepInd(pState);
        break;
    case HCI_GO_TO_SLEEP_ACK:
        SetSleepState(pState, SLEEP_STATE_ASLEEP);
        break;
    case HCI_WAKE_UP_IND:
        ProcessWakeUpInd(pState);
        break;
    case HCI_WAKE_UP_ACK:
        SetSleepState(pState, SLEEP_STATE_AWAKE);
        break;
    default:
        // The stream is out of step with the framing: restart the link.
        fRecover = MarkLinkFailed(pState);
        NKDbgPrintfW(TEXT("ERROR! HCI:DispatchThread: Recv %02x\r\n"), bReceived);
        if (fRecover) {
            StartRecovery(pState->pContext);
        }
        EndThreadSelf(pState);
        break;
    }
}

// Step 2 of a pass: one byte, or a wake-up by a caller, or a failed port.
static DWORD ReadByte(DISPATCH_STATE* pState, BYTE* pbReceived)
{
#ifdef QZV_HANDOFF_TRACE
    BOOL fFirst = TRUE;  // the first look found nothing
#endif
    for (;;) {
        DWORD cbRead = 0;
        if (!ReadFile(pState->hUart, pbReceived, 1, &cbRead, NULL)) {
            return RX_FAILED;
        }
        if (cbRead == 1) {
            return RX_BYTE;
        }
#ifdef QZV_HANDOFF_TRACE
        if (fFirst) {
            HANDOFF_TRACE(TRACE_READ_EMPTY, TRACE_COMPLETED);
            fFirst = FALSE;
        }
#endif
        DWORD dwMask = 0;
        if (!WaitCommEvent(pState->hUart, &dwMask, NULL)) {
            return RX_FAILED;
        }
        if (dwMask != 0) {
            HANDOFF_TRACE(TRACE_LINE_WOKE, TRACE_WRITTEN);
        }
        pState->dwEventMask = dwMask;
        if (dwMask == 0) {
            return RX_NONE;
        }
    }
}

// A port whose read or wait fails keeps failing at once; going on would
// spin. When a close did it (fStopThread set first) the thread just ends;
// on a live link it is a fault like an unrecognised byte, and the link is
// restarted, or nothing would ever read the port again.
static void HandlePortFailure(DISPATCH_STATE* pState)
{
    DWORD dwError = GetLastError();
    if (!SHARED_GET(pState->pContext->fStopThread) && !IsStale(pState) &&
        IsSameLiveLink(pState->dwLink)) {
        BOOL fRecover = MarkLinkFailed(pState);
        NKDbgPrintfW(TEXT("ERROR: HCI!DispatchThread: Port read failed (0x%08x)\r\n"), dwError);
        if (fRecover) {
            StartRecovery(pState->pContext);
        }
    }
    EndThreadSelf(pState);
}

static BOOL BeginDispatch(HCI_CONTEXT* pContext, DISPATCH_STATE* pState)
{
    pState->pContext = pContext;
    // A new value: whatever thread served an earlier connection is retired.
    pState->dwGeneration = (DWORD)InterlockedIncrement((LONG volatile*)&pContext->dwGeneration);
    pState->dwLink = SHARED_GET(g_dwLinkState);
    pState->hUart = (HANDLE)SHARED_GETP(pContext->hUart);
    pState->hReadBufferEvent = (HANDLE)SHARED_GETP(pContext->hReadBufferEvent);
    pState->hReadPacketEvent = (HANDLE)SHARED_GETP(pContext->hReadPacketEvent);
    pState->hRequestDoneEvent = (HANDLE)SHARED_GETP(pContext->hRequestDoneEvent);
    pState->dwEventMask = 0;
    pState->fStop = FALSE;
    // Own buffers for one connection: the packet being received is read
    // here, the packet being sent is copied here (transport/handoff.h).
    pState->pRxPacket =
        (PBYTE)LocalAlloc(LMEM_FIXED, TRANSPORT_MAX_READ_PACKET + TRANSPORT_MAX_WRITE_PACKET);
    if (pState->pRxPacket == NULL) {
        NKDbgPrintfW(TEXT("ERROR: HCI!DispatchThread: LocalAlloc failed (0x%08x)\r\n"),
                     GetLastError());
        EndThreadSelf(pState);
        return FALSE;
    }
    pState->pTxPacket = pState->pRxPacket + TRANSPORT_MAX_READ_PACKET;
    return TRUE;
}

static void RunDispatch(HCI_CONTEXT* pContext)
{
    if (SHARED_GET(pContext->fStopThread)) {
        return;
    }
    DISPATCH_STATE state;
    if (!BeginDispatch(pContext, &state)) {
        return;
    }
    for (;;) {
        ServeRequest(&state);
        if (state.fStop) {
            // A failed send ends the thread: the read of step 2 would
            // block until the controller sends something.
            break;
        }
        BYTE bReceived = 0;
        DWORD dwRead = ReadByte(&state, &bReceived);
        if (dwRead == RX_BYTE) {
            HandleByte(&state, bReceived);
        } else if (dwRead == RX_FAILED) {
            HandlePortFailure(&state);
        }
        if (state.fStop || SHARED_GET(pContext->fStopThread) || IsStale(&state)) {
            break;
        }
    }
    if (!IsStale(&state) && SHARED_GET(pContext->fStopThread)) {
        // A close's request that came as the thread ended itself waits for
        // nobody: wake its caller, who sees fStopThread.
        SetEvent(state.hRequestDoneEvent);
    }
    LocalFree(state.pRxPacket);
}

DWORD WINAPI DispatchThread(LPVOID pvContext)
{
    HCI_CONTEXT* pContext = (HCI_CONTEXT*)pvContext;
    // This connection's: the close waits on it before closing it.
    HANDLE hEnded = (HANDLE)SHARED_GETP(pContext->hDispatchEndEvent);
    RunDispatch(pContext);
    // The last step in the library's code: the close may go on from here
    // (frame/lifecycle.h).
    if (hEnded != NULL) {
        SetEvent(hEnded);
    }
    return 0;
}

void WakeDispatchThread(HCI_CONTEXT* pContext)
{
    // Retire the running thread first, so that the wake-up ends it.
    InterlockedIncrement((LONG volatile*)&pContext->dwGeneration);
    HANDLE hEvent = (HANDLE)SHARED_GETP(pContext->hReadBufferEvent);
    if (hEvent != NULL) {
        SetEvent(hEvent);
    }
    ReleaseWaiters(pContext);
    // Writers waiting for a hold to end find the link closing.
    ReleaseHoldWaiters(pContext);
}
