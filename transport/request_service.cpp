// The dispatch thread's side of requests: step 1 of a pass serves one step
// of the posted request (transport/handoff.h has the posting protocol).
#include "transport/handoff.h"

// Takes the posting (POSTED -> BUSY), copies a write's packet into the
// thread's own buffer, clears the request fields and lets the caller's
// memory go (BUSY -> TAKEN). FALSE when the caller has withdrawn.
static BOOL TakeRequest(DISPATCH_STATE* pState, DWORD dwPosted, DWORD* pcbPacket)
{
    HCI_CONTEXT* pContext = pState->pContext;
    if (!MovePosting(&pContext->dwRequestPosting, dwPosted, POSTING_BUSY)) {
        return FALSE;
    }
    DWORD cbPacket = 0;
    if (SHARED_GET(pContext->dwRequestType) == REQUEST_WRITE_PACKET) {
        LONG cbData = (LONG)SHARED_GET(pContext->cbWriteData);
        if (cbData > 0 && cbData <= TRANSPORT_MAX_WRITE_PACKET) {
            cbPacket = (DWORD)cbData;
        }
        CopyBytes(pState->pTxPacket, (const BYTE*)SHARED_GETP(pContext->pWriteData), cbPacket);
    }
    SHARED_SETP(pContext->pWriteData, NULL);
    SHARED_SET(pContext->cbWriteData, 0);
    SHARED_SET(pContext->dwRequestType, 0);
    SHARED_SET(pContext->dwRequestPosting, PostingAt(dwPosted, POSTING_TAKEN));
    if (pcbPacket != NULL) {
        *pcbPacket = cbPacket;
    }
    return TRUE;
}

// TAKEN -> DONE, then the signal. A caller that gave up meanwhile, or whose
// word a later posting replaced, gets no signal.
static void CompleteRequest(DISPATCH_STATE* pState, DWORD dwPosted)
{
    if (MovePosting(&pState->pContext->dwRequestPosting, PostingAt(dwPosted, POSTING_TAKEN),
                    POSTING_DONE)) {
        SetEvent(pState->hRequestDoneEvent);
    }
}

void SendPacketRequest(DISPATCH_STATE* pState, DWORD dwPosted)
{
    HCI_CONTEXT* pContext = pState->pContext;
    switch (SHARED_GET(pContext->dwSleepState)) {
    case SLEEP_STATE_AWAKE: {
        DWORD cbPacket = 0;
        HANDOFF_TRACE(TRACE_SERVING, TRACE_CALLER_POSTED);
        if (!TakeRequest(pState, dwPosted, &cbPacket)) {
            return;
        }
        HANDOFF_TRACE(TRACE_TAKEN, TRACE_SERVING);
        BOOL fSent = WriteUartPort(pState->hUart, pState->pTxPacket, cbPacket);
        HANDOFF_TRACE(TRACE_WRITTEN, TRACE_TAKEN);
        if (!fSent && LinkPhase(SHARED_GET(g_dwLinkState)) != LINK_CLOSING) {
            NKDbgPrintfW(TEXT("HCI: SendPacketRequest(): Send packet failed\r\n"));
        }
        CompleteRequest(pState, dwPosted);
        HANDOFF_TRACE(TRACE_COMPLETED, TRACE_WRITTEN);
        if (!fSent) {
            // Writes fail only when the port has failed: stop, and let the
            // next write's time-out start the recovery.
            EndThreadSelf(pState);
        }
        break;
    }
    case SLEEP_STATE_ASLEEP: {
        static const BYTE bWakeUp = HCI_WAKE_UP_IND;
        PowerUpUart(pState->hUart, 0);
        SetSleepState(pState, SLEEP_STATE_WAKING);
        SHARED_SET(pContext->fRequestPending, 1);  // stays posted until awake
        if (!WriteUartPort(pState->hUart, &bWakeUp, 1)) {
            NKDbgPrintfW(TEXT("HCI: SendPacketRequest(): Send WakeUpInd failed\r\n"));
            EndThreadSelf(pState);
        }
        break;
    }
    default:
        // Waking: the controller's answer ends the next wait for data.
        Sleep(1);
        SHARED_SET(pContext->fRequestPending, 1);
        break;
    }
}

void CancelReadRequest(DISPATCH_STATE* pState, DWORD dwPosted)
{
    if (!TakeRequest(pState, dwPosted, NULL)) {
        return;
    }
    if (WaitForSingleObject(pState->hReadBufferEvent, 100) == WAIT_OBJECT_0) {
        CancelReadPosting(pState);
    }
    CompleteRequest(pState, dwPosted);
}

void ServeRequest(DISPATCH_STATE* pState)
{
    HCI_CONTEXT* pContext = pState->pContext;
    // A look first: the swap takes the word's cache line even when it
    // finds nothing, and most passes find nothing.
    if (IsStale(pState) || SHARED_GET(pContext->fRequestPending) == 0 ||
        InterlockedExchange((LONG volatile*)&pContext->fRequestPending, 0) == 0) {
        return;
    }
    // The word before the code: the code then belongs to this posting or a
    // later one, and taking this one fails if it is not the current one.
    DWORD dwPosted = SHARED_GET(pContext->dwRequestPosting);
    if (PostingPhase(dwPosted) != POSTING_POSTED) {
        return;  // withdrawn by its caller
    }
    DWORD dwRequest = SHARED_GET(pContext->dwRequestType);
    switch (dwRequest) {
    case REQUEST_WRITE_PACKET:
        SendPacketRequest(pState, dwPosted);
        break;
    case REQUEST_CANCEL_READ:
        CancelReadRequest(pState, dwPosted);
        break;
    default:
        // A caller that timed out may have withdrawn the posting and cleared
        // its code since the word was read: only a request still posted is
        // an unknown one. Completed at once, so its caller does not wait in
        // vain.
        if (TakeRequest(pState, dwPosted, NULL)) {
            NKDbgPrintfW(TEXT("ERROR: HCI!DispatchThread: Unknown request %u\r\n"), dwRequest);
            CompleteRequest(pState, dwPosted);
        }
        break;
    }
}
