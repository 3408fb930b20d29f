// A stream driver with the prefix TST for the device manager's tests. Each
// entry point writes one line naming its arguments, so a test sees which
// calls arrived, with what, and in which order. TST_Init refuses while
// DM_TEST_REFUSE_INIT is set; TST_Write holds while the named event
// "TST_WRITE_GATE" exists and is not signalled. There is no TST_Read.
#include <stdlib.h>

#include <atomic>

#include <windows.h>

#define TST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<DWORD> g_dwInits{0};
std::atomic<DWORD> g_dwOpens{0};
}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    NKDbgPrintfW(u"TST DllMain %u\r\n", static_cast<unsigned>(dwReason));
    return TRUE;
}

TST_EXPORT DWORD TST_Init(LPCWSTR pszActiveKey, LPVOID pvBusContext)
{
    NKDbgPrintfW(u"TST_Init %s %d\r\n", pszActiveKey, pvBusContext != nullptr);
    if (getenv("DM_TEST_REFUSE_INIT")) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return 0x100 + ++g_dwInits;
}

TST_EXPORT BOOL TST_Deinit(DWORD dwDeviceContext)
{
    NKDbgPrintfW(u"TST_Deinit %x\r\n", dwDeviceContext);
    return TRUE;
}

TST_EXPORT DWORD TST_Open(DWORD dwDeviceContext, DWORD dwAccess, DWORD dwShareMode)
{
    DWORD dwOpenContext = (dwDeviceContext << 8) + ++g_dwOpens;
    NKDbgPrintfW(u"TST_Open %x %x %x -> %x\r\n", dwDeviceContext, dwAccess, dwShareMode,
                 dwOpenContext);
    return dwOpenContext;
}

TST_EXPORT BOOL TST_Close(DWORD dwOpenContext)
{
    NKDbgPrintfW(u"TST_Close %x\r\n", dwOpenContext);
    return TRUE;
}

TST_EXPORT DWORD TST_Write(DWORD dwOpenContext, LPCVOID pBuffer, DWORD cbBuffer)
{
    NKDbgPrintfW(u"TST_Write %x %u\r\n", dwOpenContext, cbBuffer);
    HANDLE hGate = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TST_WRITE_GATE");
    if (hGate) {
        WaitForSingleObject(hGate, INFINITE);
        CloseHandle(hGate);
    }
    NKDbgPrintfW(u"TST_Write done\r\n");
    return pBuffer ? cbBuffer : 0;
}

// Code 1 returns the input reversed and its length; any other code fails
// with ERROR_NOT_SUPPORTED.
TST_EXPORT BOOL TST_IOControl(DWORD dwOpenContext, DWORD dwCode, PBYTE pIn, DWORD cbIn,
                              PBYTE pOut, DWORD cbOut, PDWORD pcbOut)
{
    NKDbgPrintfW(u"TST_IOControl %x %x %u %u\r\n", dwOpenContext, dwCode, cbIn, cbOut);
    if (dwCode != 1 || cbOut < cbIn) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    for (DWORD i = 0; i < cbIn; i++) {
        pOut[i] = pIn[cbIn - 1 - i];
    }
    if (pcbOut) {
        *pcbOut = cbIn;
    }
    return TRUE;
}
