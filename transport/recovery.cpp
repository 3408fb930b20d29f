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
static void RestartTransport(HCI_CONTEXT* pContext)
{
    EnterModuleLock(MODULE_LOCK_POWER);
    if (SHARED_GET(pContext->dwPowerState) == (DWORD)D0) {
        SendCardCommand(IOCTL_SERVICE_START);
    } else {
        NKDbgPrintfW(TEXT("RecoveryThread: radio switched off, transport left stopped\r\n"));
    }
    LeaveModuleLock(MODULE_LOCK_POWER);
}

DWORD WINAPI RecoveryThread(LPVOID pvContext)
{
    HCI_CONTEXT* pContext = (HCI_CONTEXT*)pvContext;

    LONG lCount = InterlockedIncrement((LONG volatile*)&g_dwRecoverCount);
    NKDbgPrintfW(TEXT("********** RECOVER BT %d ********** \r\n"), lCount);
    // The stack may refuse either command (or never have been opened);
    // the recovery goes on to its end all the same.
    SendCardCommand(IOCTL_SERVICE_STOP);
    // The unload ends the pause, and then nothing is started.
    if (DriverPause(RECOVERY_PAUSE)) {
        RestartTransport(pContext);
    }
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
        SHARED_SET(pContext->fRecovering, 0);
    }
}
