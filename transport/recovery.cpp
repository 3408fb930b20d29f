// Transport recovery: the stack is asked to stop and restart its transport,
// which closes and reopens the connection and resets the controller. When
// it may start the stack again is part of the lifecycle (frame/lifecycle.h).
#include "transport/handoff.h"

#define RECOVERY_PAUSE 2500

static BOOL SendCardCommand(DWORD dwCode)
{
    // The service name with its terminator: 10 bytes.
    static const WCHAR szCard[] = TEXT("card");
    return DeviceIoControl((HANDLE)SHARED_GETP(g_hBtd), dwCode, (LPVOID)szCard, sizeof(szCard),
                           NULL, 0, NULL, NULL);
}

// The start, unless the radio was switched off meanwhile: off stays off
// until the next switch-on, which starts the stack itself. Under the power
// lock, so that a switch-off cannot come between the look and the start.
// A switch-off whose own stop the stack refused (it had stopped already,
// for this recovery) did not note the card stopped: noted here, or that
// switch-on would start nothing.
static void RestartTransport(HCI_CONTEXT* pContext, BOOL fStopped)
{
    EnterModuleLock(MODULE_LOCK_POWER);
    if (SHARED_GET(pContext->dwPowerState) == (DWORD)D0) {
        SendCardCommand(IOCTL_SERVICE_START);
    } else {
        NKDbgPrintfW(TEXT("RecoveryThread: radio switched off, transport left stopped\r\n"));
        if (fStopped) {
            SHARED_SET(g_bCardStopped, 1);
        }
    }
    LeaveModuleLock(MODULE_LOCK_POWER);
}

DWORD WINAPI RecoveryThread(LPVOID pvContext)
{
    HCI_CONTEXT* pContext = (HCI_CONTEXT*)pvContext;
    // The link whose fault started this recovery, failed by that fault.
    DWORD dwLink = SHARED_GET(g_dwLinkState);

    LONG lCount = InterlockedIncrement((LONG volatile*)&g_dwRecoverCount);
    NKDbgPrintfW(TEXT("********** RECOVER BT %d ********** \r\n"), lCount);
    // The stack may refuse either command (or never have been opened);
    // the recovery goes on to its end all the same.
    BOOL fStopped = SendCardCommand(IOCTL_SERVICE_STOP);
    // The unload ends the pause, and then nothing is started.
    if (DriverPause(RECOVERY_PAUSE)) {
        RestartTransport(pContext, fStopped);
    }
    // A stack that did not act on the stop left the link failed: it is
    // open again, so that its next fault recovers anew (frame/lifecycle.h).
    RearmLink(dwLink);
    SHARED_SET(pContext->fRecovering, 0);
    LeaveDriverThread();
    return 0;
}

void StartRecovery(HCI_CONTEXT* pContext)
{
    SHARED_SET(pContext->fRecovering, 1);
    if (!StartDriverThread(RecoveryThread, pContext)) {
        // No restart is under way after all; reads must not keep giving up.
        if (!IsUnloading()) {
            NKDbgPrintfW(TEXT("ERROR: HCI!StartRecovery: CreateThread failed (0x%08x)\r\n"),
                         GetLastError());
        }
        // Nor is the link left failed with no recovery to close it.
        RearmLink(SHARED_GET(g_dwLinkState));
        SHARED_SET(pContext->fRecovering, 0);
    }
}
