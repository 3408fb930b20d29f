// DeliverPacket: a received packet after its type byte. The packet is read
// from the port into the thread's own buffer and copied into the reader's
// buffer only while the reader's posting is held (transport/handoff.h), so
// a reader that gave up is never written to, however long the packet took.
#include "transport/handoff.h"

// Header length after the type byte, and where its payload length sits.
typedef struct _PACKET_FORMAT {
    BYTE bType;
    BYTE cbHeader;
    BYTE iLength;   // offset of the length in the packet (type byte at 0)
    BYTE cbLength;  // 1 or 2 bytes, little-endian
} PACKET_FORMAT;

static const PACKET_FORMAT g_PacketFormats[] = {
    {HCI_PACKET_ACL, 4, 3, 2},
    {HCI_PACKET_SCO, 3, 3, 1},
    {HCI_PACKET_EVENT, 2, 2, 1},
};

static const PACKET_FORMAT* FindPacketFormat(BYTE bType)
{
    for (DWORD i = 0; i < sizeof(g_PacketFormats) / sizeof(g_PacketFormats[0]); i++) {
        if (g_PacketFormats[i].bType == bType) {
            return &g_PacketFormats[i];
        }
    }
    return NULL;
}

// How often a thread that waits for a reader's buffer looks up from it.
#define READER_WAIT_SLICE 100
// Looks at the reader's event in one spin, once its posting is seen.
#define READER_SIGNAL_LOOKS 4
// A close's cancel that comes while the thread waits for a buffer: no
// buffer is posted (the thread would have been woken), so it is done. Left
// waiting, the cancel would run into its time-out and hold up the close.
static void ServeCancelWhileWaiting(DISPATCH_STATE* pState)
{
    // fRequestPending stays set: the next pass finds the posting done.
    HCI_CONTEXT* pContext = pState->pContext;
    DWORD dwPosted = SHARED_GET(pContext->dwRequestPosting);
    if (PostingPhase(dwPosted) == POSTING_POSTED &&
        SHARED_GET(pContext->dwRequestType) == REQUEST_CANCEL_READ) {
        CancelReadRequest(pState, dwPosted);
    }
}

// Step 1: until a reader has posted a buffer the thread does nothing else
// (but the close's cancel). A close ends this wait through
// WakeDispatchThread, or at the latest at the next look at fStopThread.
static BOOL AwaitReader(DISPATCH_STATE* pState)
{
    // No reader will come (test mode after the stack has let go): the
    // packet is consumed at once, unless a reader has posted after all.
    if (SHARED_GET(pState->pContext->fReaderGone)) {
        WaitForSingleObject(pState->hReadBufferEvent, 0);  // a posting's signal, if any
        return !IsStale(pState);
    }
    // The reader of the last packet posts again at once while it keeps up:
    // whether it did lately decides how long to look for it.
    // The spin looks at the posting word, and at the event (a platform
    // call) only once the word is posted: the reader sets the event right
    // after it stores the word. A reader held up between the two leaves
    // the rest to the wait below, after READER_SIGNAL_LOOKS looks.
    static DWORD s_adwSpin[2];  // waits in a row that blocked; waits
    DWORD dwWaits = SHARED_GET(s_adwSpin[1]) + 1;
    SHARED_SET(s_adwSpin[1], dwWaits);
    HANDOFF_SPIN spin;
    BeginSpin(&spin,
              HandoffMaySpin() ? HANDOFF_SPIN_BUDGET(SHARED_GET(s_adwSpin[0]), dwWaits,
                                                  HANDOFF_SPIN_LONG_US)
                               : 0);
    DWORD dwLooks = READER_SIGNAL_LOOKS;
    do {
        if (PostingPhase(SHARED_PEEK(pState->pContext->dwReadPosting)) == POSTING_POSTED) {
            dwLooks--;
            if (WaitForSingleObject(pState->hReadBufferEvent, 0) == WAIT_OBJECT_0) {
                SHARED_SET(s_adwSpin[0], 0);
                if (IsStale(pState)) {
                    pState->fStop = TRUE;
                    return FALSE;
                }
                return TRUE;
            }
        }
    } while (dwLooks > 0 && SpinOn(&spin));
    // A reader that posted during the spin came in time, even when its
    // signal did not.
    SHARED_SET(s_adwSpin[0], (dwLooks < READER_SIGNAL_LOOKS)
                                 ? 0
                                 : HANDOFF_SPIN_MISSED(SHARED_GET(s_adwSpin[0])));
    for (;;) {
        DWORD dwWait = WaitForSingleObject(pState->hReadBufferEvent, READER_WAIT_SLICE);
        if (IsStale(pState)) {
            pState->fStop = TRUE;
            return FALSE;
        }
        if (dwWait == WAIT_OBJECT_0) {
            return TRUE;
        }
        if (dwWait != WAIT_TIMEOUT) {
            NKDbgPrintfW(TEXT("ERROR: HCI!DispatchThread: WaitForSingleObject failed on hReadBufferEvent (0x%08x)\r\n"),
                         GetLastError());
            EndThreadSelf(pState);
            return FALSE;
        }
        if (SHARED_GET(pState->pContext->fStopThread)) {
            pState->fStop = TRUE;
            return FALSE;
        }
        if (SHARED_GET(pState->pContext->fReaderGone)) {
            return TRUE;  // the stack let go while this packet waited
        }
        ServeCancelWhileWaiting(pState);
    }
}

// Step 2: the posting, POSTED -> TAKEN; 0 when none is posted (a reader
// that gave up left only its signal behind): the packet is dropped.
static DWORD TakeReadPosting(DISPATCH_STATE* pState)
{
    HCI_CONTEXT* pContext = pState->pContext;
    DWORD dwPosted = SHARED_GET(pContext->dwReadPosting);
    if (PostingPhase(dwPosted) != POSTING_POSTED || IsStale(pState) ||
        !MovePosting(&pContext->dwReadPosting, dwPosted, POSTING_TAKEN)) {
        return 0;
    }
    return dwPosted;
}

// Completes a posting that the thread holds in BUSY: the copy, the result,
// the cleared fields, DONE, then the signal.
static void CompleteReadPosting(DISPATCH_STATE* pState, DWORD dwPosted, DWORD cbCopy,
                                DWORD cbResult)
{
    HCI_CONTEXT* pContext = pState->pContext;
    if (cbCopy > 0) {
        CopyBytes((PBYTE)SHARED_GETP(pContext->pReadBuffer), pState->pRxPacket, cbCopy);
    }
    SHARED_SET(pContext->cbReadResult, cbResult);
    SHARED_SETP(pContext->pReadBuffer, NULL);
    SHARED_SET(pContext->cbReadBuffer, 0);
    SHARED_SET(pContext->dwReadPosting, PostingAt(dwPosted, POSTING_DONE));
    HANDOFF_TRACE(TRACE_DELIVERED, TRACE_LINE_WOKE);
    SetEvent(pState->hReadPacketEvent);
}

// Step 8, for a taken posting: TAKEN -> BUSY unless the reader withdrew.
// FALSE when nobody took the packet.
static BOOL FillReader(DISPATCH_STATE* pState, DWORD dwPosted, DWORD cbCopy, DWORD cbResult)
{
    if (dwPosted == 0 || IsStale(pState) ||
        !MovePosting(&pState->pContext->dwReadPosting, PostingAt(dwPosted, POSTING_TAKEN),
                     POSTING_BUSY)) {
        return FALSE;
    }
    CompleteReadPosting(pState, dwPosted, cbCopy, cbResult);
    return TRUE;
}

// A whole packet that no reader took. One with no reader to come is
// counted (the first of each such spell says so), and a Reset's Command
// Complete among them brings no configuration: it holds nobody any longer.
static void ConsumePacket(DISPATCH_STATE* pState, const BYTE* pPacket, DWORD cbPacket)
{
    HCI_CONTEXT* pContext = pState->pContext;
    if (IsStale(pState)) {
        return;
    }
    if (IsResetComplete(pPacket, cbPacket)) {
        EndResetHold(pContext);
    }
    if (SHARED_GET(pContext->fReaderGone) &&
        InterlockedIncrement((LONG volatile*)&pContext->dwConsumedPackets) == 1) {
        NKDbgPrintfW(TEXT("HCI: DispatchThread: No reader (test mode, the stack has let go): packets from the controller are consumed\r\n"));
    }
}

BOOL CancelReadPosting(DISPATCH_STATE* pState)
{
    HCI_CONTEXT* pContext = pState->pContext;
    DWORD dwPosted = SHARED_GET(pContext->dwReadPosting);
    if (PostingPhase(dwPosted) != POSTING_POSTED ||
        !MovePosting(&pContext->dwReadPosting, dwPosted, POSTING_BUSY)) {
        return FALSE;
    }
    CompleteReadPosting(pState, dwPosted, 0, 0);
    return TRUE;
}

void DeliverPacket(DISPATCH_STATE* pState, BYTE bType)
{
    const PACKET_FORMAT* pFormat = FindPacketFormat(bType);
    if (pFormat == NULL || !AwaitReader(pState)) {
        return;
    }
    DWORD dwPosted = TakeReadPosting(pState);
    DWORD cbCapacity = (dwPosted != 0) ? SHARED_GET(pState->pContext->cbReadBuffer) : 0;

    PBYTE pPacket = pState->pRxPacket;
    DWORD cbHeaderEnd = 1u + pFormat->cbHeader;
    pPacket[0] = bType;
    if (!ReadUartPort(pState->pContext, pState->hUart, pPacket + 1, pFormat->cbHeader)) {
        FillReader(pState, dwPosted, 0, 0);
        return;
    }
    DWORD cbPayload = pPacket[pFormat->iLength];
    if (pFormat->cbLength == 2) {
        cbPayload |= (DWORD)pPacket[pFormat->iLength + 1] << 8;
    }
    // The whole packet is read whatever the reader's capacity, so that the
    // next type byte is found where it is (the buffer holds the largest).
    if (!ReadUartPort(pState->pContext, pState->hUart, pPacket + cbHeaderEnd, cbPayload)) {
        FillReader(pState, dwPosted, 0, 0);
        return;
    }
    DWORD cbPacket = cbHeaderEnd + cbPayload;
    BOOL fTaken;
    if (cbPacket <= cbCapacity) {
        fTaken = FillReader(pState, dwPosted, cbPacket, cbPacket);
    } else if (cbHeaderEnd <= cbCapacity) {
        fTaken = FillReader(pState, dwPosted, cbHeaderEnd, 0);  // too large: type and header only
    } else {
        fTaken = FillReader(pState, dwPosted, 0, 0);
    }
    if (!fTaken) {
        ConsumePacket(pState, pPacket, cbPacket);
    }
}
