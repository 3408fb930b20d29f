// Who owns the controller: the hold that an HCI Reset and the configuration
// after it put on every other caller (transport/handoff.h has the rule).
#include "transport/handoff.h"

#define HOLD_PHASE_MASK 0xFu

#define HCI_EVENT_COMMAND_COMPLETE 0x0E
#define RESET_OPCODE_LOW 0x03
#define RESET_OPCODE_HIGH 0x0C
#define RESET_COMMAND_MIN_LENGTH 4   // type, opcode, parameter length
#define RESET_COMPLETE_MIN_LENGTH 6  // type, event code, length, credits, opcode

BOOL IsResetCommand(const BYTE* pPacket, DWORD cbPacket)
{
    return pPacket != NULL && cbPacket >= RESET_COMMAND_MIN_LENGTH &&
           pPacket[0] == HCI_PACKET_COMMAND && pPacket[1] == RESET_OPCODE_LOW &&
           pPacket[2] == RESET_OPCODE_HIGH;
}

BOOL IsResetComplete(const BYTE* pPacket, DWORD cbPacket)
{
    return pPacket != NULL && cbPacket >= RESET_COMPLETE_MIN_LENGTH &&
           pPacket[0] == HCI_PACKET_EVENT && pPacket[1] == HCI_EVENT_COMMAND_COMPLETE &&
           pPacket[4] == RESET_OPCODE_LOW && pPacket[5] == RESET_OPCODE_HIGH;
}

// The hold word of the current connection in a phase.
static DWORD HoldOfThisLink(DWORD dwPhase)
{
    return (SHARED_GET(g_dwLinkState) & ~LINK_PHASE_MASK) | dwPhase;
}

static void SignalFree(HCI_CONTEXT* pContext)
{
    HANDLE hFree = (HANDLE)SHARED_GETP(pContext->hControllerFreeEvent);
    if (hFree != NULL) {
        SetEvent(hFree);
    }
}

// The event first, the word after: a caller that finds the word held then
// finds the event reset.
static void Hold(HCI_CONTEXT* pContext, DWORD dwPhase)
{
    HANDLE hFree = (HANDLE)SHARED_GETP(pContext->hControllerFreeEvent);
    if (hFree != NULL) {
        ResetEvent(hFree);
    }
    SHARED_SET(pContext->dwControllerHold, HoldOfThisLink(dwPhase));
}

// Ends the hold if it is still exactly dwHold; the word first, the event after.
static BOOL EndHold(HCI_CONTEXT* pContext, DWORD dwHold)
{
    if (InterlockedCompareExchange((LONG volatile*)&pContext->dwControllerHold, HOLD_FREE,
                                   (LONG)dwHold) != (LONG)dwHold) {
        return FALSE;
    }
    SignalFree(pContext);
    return TRUE;
}

DWORD ControllerHoldWait(HCI_CONTEXT* pContext)
{
    DWORD dwHold = SHARED_GET(pContext->dwControllerHold);
    // A hold of an earlier connection holds nobody: its close ended it.
    if ((dwHold & ~HOLD_PHASE_MASK) != (SHARED_GET(g_dwLinkState) & ~LINK_PHASE_MASK)) {
        return 0;
    }
    switch (dwHold & HOLD_PHASE_MASK) {
    case HOLD_RESET: {
        // A Reset that the controller has not answered within the driver's
        // time holds nobody any longer.
        DWORD dwLimit = SHARED_GET(pContext->DriverTimeout);
        DWORD dwElapsed = GetTickCount() - SHARED_GET(pContext->dwHoldSince);
        if (dwElapsed >= dwLimit) {
            EndHold(pContext, dwHold);
            return 0;
        }
        return dwLimit - dwElapsed;
    }
    case HOLD_CONFIG:
        return SHARED_GET(pContext->dwHoldOwner) == GetCurrentThreadId() ? 0 : INFINITE;
    default:
        return 0;
    }
}

BOOL AwaitController(HCI_CONTEXT* pContext, DWORD dwStart, DWORD dwTimeout)
{
    for (;;) {
        DWORD dwHoldWait = ControllerHoldWait(pContext);
        if (dwHoldWait == 0) {
            return TRUE;
        }
        // A close ends the wait; the caller is then refused.
        if (!IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
            return TRUE;
        }
        DWORD dwLeft = RemainingTime(dwStart, dwTimeout);
        if (dwLeft == 0) {
            return FALSE;
        }
        DWORD dwWait = (dwHoldWait < dwLeft) ? dwHoldWait : dwLeft;
        HANDLE hFree = (HANDLE)SHARED_GETP(pContext->hControllerFreeEvent);
        if (hFree == NULL || WaitForSingleObject(hFree, dwWait) == WAIT_FAILED) {
            Sleep(1);  // no event to wait on (a context made by hand)
        }
    }
}

void HoldForReset(HCI_CONTEXT* pContext)
{
    // The configuration's own Reset (an init script may send one) changes
    // nothing: it owns the controller already.
    DWORD dwHold = SHARED_GET(pContext->dwControllerHold);
    if ((dwHold & HOLD_PHASE_MASK) == HOLD_CONFIG &&
        SHARED_GET(pContext->dwHoldOwner) == GetCurrentThreadId()) {
        return;
    }
    SHARED_SET(pContext->dwHoldSince, GetTickCount());
    Hold(pContext, HOLD_RESET);
}

void ClaimController(HCI_CONTEXT* pContext)
{
    SHARED_SET(pContext->dwHoldOwner, GetCurrentThreadId());
    Hold(pContext, HOLD_CONFIG);
}

void EndResetHold(HCI_CONTEXT* pContext)
{
    EndHold(pContext, HoldOfThisLink(HOLD_RESET));
}

void EndConfiguration(HCI_CONTEXT* pContext)
{
    DWORD dwHold = SHARED_GET(pContext->dwControllerHold);
    if ((dwHold & HOLD_PHASE_MASK) != HOLD_CONFIG ||
        SHARED_GET(pContext->dwHoldOwner) != GetCurrentThreadId()) {
        return;
    }
    SHARED_SET(pContext->dwHoldOwner, 0);
    EndHold(pContext, dwHold);
}

void ReleaseHoldWaiters(HCI_CONTEXT* pContext)
{
    SignalFree(pContext);
}
