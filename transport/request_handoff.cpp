// The callers' side of the hand-off: ExecuteRequest, WritePacket and
// ReadPacket post their work to the dispatch thread and wait for it. The
// scheme, and which thread owns which field, is in transport/handoff.h.
#include "transport/handoff.h"

// How a caller's wait ended.
#define AWAIT_DONE 0
#define AWAIT_RELEASED 1
#define AWAIT_TIMEOUT 2
#define AWAIT_FAILED 3
#define AWAIT_NOT_POSTED 4
#define AWAIT_THREAD_ENDED 5

DWORD RemainingTime(DWORD dwStart, DWORD dwTimeout)
{
    if (dwTimeout == INFINITE) {
        return INFINITE;
    }
    DWORD dwElapsed = GetTickCount() - dwStart;
    return (dwElapsed >= dwTimeout) ? 0 : dwTimeout - dwElapsed;
}

// Waits until the posting is done or a close releases the waiters. A wake
// that is neither is a stale signal: wait out the rest of the time.
static DWORD AwaitPosting(HCI_CONTEXT* pContext, DWORD* pdwWord, DWORD dwPosted, HANDLE hEvent,
                          DWORD dwRelease, BOOL fUntilThreadEnds, DWORD dwTimeout, DWORD* pdwError)
{
    DWORD dwStart = GetTickCount();
    // Per word: the waits in a row that blocked, and its waits. Each word
    // is waited on under its own lock.
    static DWORD s_adwSpin[2][2];
    BOOL fRead = (pdwWord == &pContext->dwReadPosting);
    DWORD* pdwSpin = s_adwSpin[fRead];
    DWORD dwWaits = SHARED_GET(pdwSpin[1]) + 1;
    SHARED_SET(pdwSpin[1], dwWaits);
    // A completion seen while spinning leaves its signal behind; the next
    // caller takes it for a stale one.
    DWORD dwBudget = HANDOFF_SPIN_BUDGET(SHARED_GET(pdwSpin[0]), dwWaits,
                                         fRead ? HANDOFF_SPIN_READ_US : HANDOFF_SPIN_LONG_US);
    // A controller that sleeps is woken first, which takes milliseconds.
    if (SHARED_GET(pContext->dwSleepState) != SLEEP_STATE_AWAKE || !HandoffMaySpin()) {
        dwBudget = 0;
    }
    HANDOFF_SPIN spin;
    BeginSpin(&spin, (dwTimeout != 0) ? dwBudget : 0);
    do {
        if (SHARED_PEEK(*pdwWord) == PostingAt(dwPosted, POSTING_DONE) &&
            SHARED_GET(*pdwWord) == PostingAt(dwPosted, POSTING_DONE)) {
            SHARED_SET(pdwSpin[0], 0);
            return AWAIT_DONE;
        }
    } while (SpinOn(&spin));
    SHARED_SET(pdwSpin[0], HANDOFF_SPIN_MISSED(SHARED_GET(pdwSpin[0])));
    for (;;) {
        DWORD dwWait = WaitForSingleObject(hEvent, RemainingTime(dwStart, dwTimeout));
        DWORD dwError = (dwWait == WAIT_FAILED) ? GetLastError() : 0;
        // However the wait ended, a completion or a release that came first
        // decides.
        if (SHARED_GET(*pdwWord) == PostingAt(dwPosted, POSTING_DONE)) {
            return AWAIT_DONE;
        }
        if (SHARED_GET(pContext->dwReleaseCount) != dwRelease) {
            return AWAIT_RELEASED;
        }
        // The dispatch thread ended itself during the wait (it signals as
        // it goes): nobody will serve the request.
        if (fUntilThreadEnds && SHARED_GET(pContext->fStopThread)) {
            return AWAIT_THREAD_ENDED;
        }
        if (dwWait == WAIT_TIMEOUT) {
            return AWAIT_TIMEOUT;
        }
        if (dwWait != WAIT_OBJECT_0) {
            *pdwError = dwError;
            return AWAIT_FAILED;
        }
    }
}

// Posts a request (under csRequest) and announces it: SetCommMask ends the
// dispatch thread's wait for data, or its next wait when it is not waiting.
static DWORD PostRequest(HCI_CONTEXT* pContext, DWORD dwRequest, const BYTE* pData, LONG cbData)
{
    DWORD dwPosted = NextPosting(SHARED_GET(pContext->dwRequestPosting));
    SHARED_SETP(pContext->pWriteData, pData);
    SHARED_SET(pContext->cbWriteData, cbData);
    SHARED_SET(pContext->dwRequestType, dwRequest);
    SHARED_SET(pContext->dwRequestPosting, dwPosted);
    SHARED_SET(pContext->fRequestPending, 1);
    SetCommMask((HANDLE)SHARED_GETP(pContext->hUart), EV_RXCHAR);
    return dwPosted;
}

// Waits for a posted request; TRUE when the posting ended done, or the
// waiters were released. Either way the thread is done with the caller's
// bytes when this returns.
static BOOL AwaitRequest(HCI_CONTEXT* pContext, DWORD dwPosted, DWORD dwRelease,
                         BOOL fUntilThreadEnds,
                         DWORD dwTimeout, DWORD* pdwWait, DWORD* pdwError)
{
    *pdwWait = AwaitPosting(pContext, &pContext->dwRequestPosting, dwPosted,
                            (HANDLE)SHARED_GETP(pContext->hRequestDoneEvent), dwRelease,
                            fUntilThreadEnds, dwTimeout, pdwError);
    if (*pdwWait == AWAIT_DONE) {
        return TRUE;
    }
    if (FinishPosting(&pContext->dwRequestPosting, dwPosted) == POSTING_DONE) {
        return TRUE;  // completed as the wait ended
    }
    // Withdrawn: the thread will not look at these fields again.
    SHARED_SET(pContext->fRequestPending, 0);
    SHARED_SET(pContext->dwRequestType, 0);
    SHARED_SETP(pContext->pWriteData, NULL);
    SHARED_SET(pContext->cbWriteData, 0);
    return *pdwWait == AWAIT_RELEASED;
}

BOOL ExecuteRequest(HCI_CONTEXT* pContext, DWORD dwRequest)
{
    EnterCriticalSection(&pContext->csRequest);
    // A dispatch thread that has ended itself serves nothing: its request
    // is not waited for, neither when it ended before nor during the wait
    // (the close's cancel must not wait out WriteTimeout for it).
    if (SHARED_GET(pContext->fStopThread)) {
        LeaveCriticalSection(&pContext->csRequest);
        return FALSE;
    }
    DWORD dwRelease = SHARED_GET(pContext->dwReleaseCount);
    DWORD dwPosted = PostRequest(pContext, dwRequest, NULL, 0);
    DWORD dwWait = AWAIT_DONE;
    DWORD dwError = 0;
    BOOL fResult = AwaitRequest(pContext, dwPosted, dwRelease, TRUE, pContext->WriteTimeout,
                                &dwWait, &dwError);
    // A thread that ended during the wait is no failure of the wait.
    if (!fResult && dwWait == AWAIT_TIMEOUT) {
        NKDbgPrintfW(TEXT("ERROR: ExecuteRequest: WaitForSingleObject timeout on hRequestDoneEvent\r\n"));
    } else if (!fResult && dwWait != AWAIT_THREAD_ENDED) {
        NKDbgPrintfW(TEXT("ERROR: ExecuteRequest: WaitForSingleObject failed on hRequestDoneEvent (0x%08x)\r\n"),
                     dwError);
    }
    LeaveCriticalSection(&pContext->csRequest);
    return fResult;
}

BOOL WritePacket(HCI_CONTEXT* pContext, const BYTE* pData, LONG cbData, DWORD dwTimeout)
{
    // The dispatch thread sends from a copy of at most this size.
    if (cbData < 0 || cbData > TRANSPORT_MAX_WRITE_PACKET || (pData == NULL && cbData != 0)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!WritePacket: Bad packet length %d (max %d)\r\n"), cbData,
                     TRANSPORT_MAX_WRITE_PACKET);
        return FALSE;
    }
    // While a Reset and its configuration hold the controller, the packet
    // waits outside the lock (the configuration's own writes take it), and
    // looks again under it: a Reset posted meanwhile holds it anew
    // (transport/handoff.h). The time-out bounds this wait; the send that
    // follows has its own, as ever.
    DWORD dwStart = GetTickCount();
    for (;;) {
        if (!AwaitController(pContext, dwStart, dwTimeout)) {
            NKDbgPrintfW(TEXT("ERROR: HCI!WritePacket: Controller still held by the configuration after a reset (%u ms)\r\n"),
                         dwTimeout);
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        EnterCriticalSection(&pContext->csRequest);
        if (ControllerHoldWait(pContext) == 0 ||
            !IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
            break;
        }
        LeaveCriticalSection(&pContext->csRequest);
    }
    // The release count before the link: a close moves the link first and
    // releases after, so this caller is either refused or released.
    DWORD dwRelease = SHARED_GET(pContext->dwReleaseCount);
    DWORD dwLink = SHARED_GET(g_dwLinkState);
    if (!IsLinkAdmitting(dwLink)) {
        LeaveCriticalSection(&pContext->csRequest);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (IsResetCommand(pData, (DWORD)cbData)) {
        HoldForReset(pContext);
    }
    HANDOFF_TRACE(TRACE_CALLER_POSTING, TRACE_CALLER_DONE);
    DWORD dwPosted = PostRequest(pContext, REQUEST_WRITE_PACKET, pData, cbData);
    HANDOFF_TRACE(TRACE_CALLER_POSTED, TRACE_CALLER_POSTING);
    DWORD dwWait = AWAIT_DONE;
    DWORD dwError = 0;
    BOOL fResult =
        AwaitRequest(pContext, dwPosted, dwRelease, FALSE, dwTimeout, &dwWait, &dwError);
    HANDOFF_TRACE(TRACE_CALLER_DONE, TRACE_WRITTEN);
    // Only a live link's fault is one: a close that came meanwhile explains
    // the failure and starts no recovery.
    if (!fResult && IsSameLiveLink(dwLink)) {
        if (dwWait == AWAIT_TIMEOUT) {
            NKDbgPrintfW(TEXT("ERROR: HCI!WritePacket: WaitForSingleObject timeout on hRequestDoneEvent\r\n"));
        } else {
            NKDbgPrintfW(TEXT("ERROR: HCI!WritePacket: WaitForSingleObject failed on hRequestDoneEvent (0x%08x)\r\n"),
                         dwError);
        }
        if (FailLink(dwLink)) {
            StartRecovery(pContext);
        }
    }
    LeaveCriticalSection(&pContext->csRequest);
    return fResult;
}

static void LogReadFailure(DWORD dwWait, DWORD dwError)
{
    switch (dwWait) {
    case AWAIT_TIMEOUT:
        NKDbgPrintfW(TEXT("ERROR: HCI!ReadPacket: WaitForSingleObject timeout on hReadPacketEvent \r\n"));
        break;
    case AWAIT_FAILED:
        NKDbgPrintfW(TEXT("ERROR: HCI!ReadPacket: WaitForSingleObject failed on hReadPacketEvent (0x%08x)\r\n"),
                     dwError);
        break;
    case AWAIT_NOT_POSTED:
        NKDbgPrintfW(TEXT("ERROR: HCI!ReadPacket: SetEvent failed on hReadBufferEvent (0x%08x)\r\n"),
                     dwError);
        break;
    default:  // released by a close: not a failure of the read
        break;
    }
}

// ReadPacket, and for the stack's read the hand-over of the controller to
// the configuration a Reset's Command Complete brings.
static DWORD ReadPacketFor(HCI_CONTEXT* pContext, BYTE* pBuffer, DWORD cbBuffer,
                           DWORD dwTimeout, BOOL* pfConfigure)
{
    if (pBuffer == NULL) {
        cbBuffer = 0;
    }
    EnterCriticalSection(&pContext->csRead);
    DWORD dwRelease = SHARED_GET(pContext->dwReleaseCount);
    // A read that starts while a close runs, or after it, ends at once:
    // nobody would complete it (frame/lifecycle.h).
    if (!IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
        LeaveCriticalSection(&pContext->csRead);
        return 0;
    }
    DWORD dwPosted = NextPosting(SHARED_GET(pContext->dwReadPosting));
    SHARED_SETP(pContext->pReadBuffer, pBuffer);
    SHARED_SET(pContext->cbReadBuffer, cbBuffer);
    SHARED_SET(pContext->dwReadPosting, dwPosted);

    DWORD dwWait = AWAIT_NOT_POSTED;
    DWORD dwError = 0;
    if (!SetEvent((HANDLE)SHARED_GETP(pContext->hReadBufferEvent))) {
        dwError = GetLastError();
    } else {
        HANDOFF_TRACE(TRACE_READER_POSTED, TRACE_CALLER_DONE);
        dwWait = AwaitPosting(pContext, &pContext->dwReadPosting, dwPosted,
                              (HANDLE)SHARED_GETP(pContext->hReadPacketEvent), dwRelease,
                              FALSE, dwTimeout, &dwError);
        HANDOFF_TRACE(TRACE_READER_DONE, TRACE_DELIVERED);
    }
    DWORD cbResult = 0;
    if (dwWait == AWAIT_DONE ||
        FinishPosting(&pContext->dwReadPosting, dwPosted) == POSTING_DONE) {
        cbResult = SHARED_GET(pContext->cbReadResult);
    } else {
        LogReadFailure(dwWait, dwError);
    }
    // A posting that a close released or cancelled may leave its signal
    // behind (set after the cancel, or never taken). On a link that lives
    // on (test mode) that signal would make the dispatch thread consume the
    // next packet for a reader that is not there; only this reader sets it,
    // so it is taken back here. A reader that timed out leaves it: the
    // packet that was meant for it is consumed.
    if (cbResult == 0 && dwWait != AWAIT_TIMEOUT) {
        WaitForSingleObject((HANDLE)SHARED_GETP(pContext->hReadBufferEvent), 0);
    }
    SHARED_SETP(pContext->pReadBuffer, NULL);
    SHARED_SET(pContext->cbReadBuffer, 0);
    SHARED_SET(pContext->cbReadResult, 0);
    // Still under csRead: the next read cannot come between.
    if (IsResetComplete(pBuffer, cbResult)) {
        if (pfConfigure != NULL) {
            ClaimController(pContext);
            *pfConfigure = TRUE;
        } else {
            EndResetHold(pContext);
        }
    }
    LeaveCriticalSection(&pContext->csRead);
    return cbResult;
}

DWORD ReadPacket(HCI_CONTEXT* pContext, BYTE* pBuffer, DWORD cbBuffer, DWORD dwTimeout)
{
    return ReadPacketFor(pContext, pBuffer, cbBuffer, dwTimeout, NULL);
}

DWORD ReadStackPacket(HCI_CONTEXT* pContext, BYTE* pBuffer, DWORD cbBuffer, DWORD dwTimeout,
                      BOOL* pfConfigure)
{
    *pfConfigure = FALSE;
    return ReadPacketFor(pContext, pBuffer, cbBuffer, dwTimeout, pfConfigure);
}

void ReleaseWaiters(HCI_CONTEXT* pContext)
{
    // The count first: a waiter that wakes must find it changed.
    InterlockedIncrement((LONG volatile*)&pContext->dwReleaseCount);
    HANDLE hEvent = (HANDLE)SHARED_GETP(pContext->hReadPacketEvent);
    if (hEvent != NULL) {
        SetEvent(hEvent);
    }
    hEvent = (HANDLE)SHARED_GETP(pContext->hRequestDoneEvent);
    if (hEvent != NULL) {
        SetEvent(hEvent);
    }
}
