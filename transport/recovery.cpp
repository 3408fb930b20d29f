// Transport recovery: the stack is asked to stop and restart its transport,
// which closes and reopens the connection and resets the controller.
#include "transport/handoff.h"

DWORD WINAPI RecoveryThread(LPVOID pvContext)
{
    HCI_CONTEXT* pContext = (HCI_CONTEXT*)pvContext;
    // The service name with its terminator: 10 bytes.
    static const WCHAR szCard[] = TEXT("card");

    LONG lCount = InterlockedIncrement((LONG volatile*)&g_dwRecoverCount);
    NKDbgPrintfW(TEXT("********** RECOVER BT %d ********** \r\n"), lCount);
    // The stack may refuse either command (or never have been opened);
    // the recovery goes on to its end all the same.
    DeviceIoControl((HANDLE)SHARED_GETP(g_hBtd), IOCTL_SERVICE_STOP, (LPVOID)szCard,
                    sizeof(szCard), NULL, 0, NULL, NULL);
    Sleep(2500);
    DeviceIoControl((HANDLE)SHARED_GETP(g_hBtd), IOCTL_SERVICE_START, (LPVOID)szCard,
                    sizeof(szCard), NULL, 0, NULL, NULL);
    SHARED_SET(pContext->fRecovering, 0);
    return 0;
}

void StartRecovery(HCI_CONTEXT* pContext)
{
    SHARED_SET(pContext->fRecovering, 1);
    HANDLE hThread = CreateThread(NULL, 0, RecoveryThread, pContext, 0, NULL);
    if (hThread == NULL) {
        // No restart is under way after all; reads must not keep giving up.
        NKDbgPrintfW(TEXT("ERROR: HCI!StartRecovery: CreateThread failed (0x%08x)\r\n"),
                     GetLastError());
        SHARED_SET(pContext->fRecovering, 0);
        return;
    }
    CloseHandle(hThread);
}
