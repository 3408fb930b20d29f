// The connection context, the module globals and the module entry.
#include "frame/hci_context.h"
#include "frame/lifecycle.h"

HCI_CONTEXT g_hci;

HANDLE g_hHardwareChangeEvent = INVALID_HANDLE_VALUE;
HANDLE g_hBtd = INVALID_HANDLE_VALUE;
BYTE g_bLowBattery;
WORD g_wOnTimeSeconds;
DWORD g_dwRecoverCount;
DWORD g_bCardStopped;
DWORD g_dwModelNumber;
HANDLE g_hBatteryLowEvent;
DWORD g_dwOnTick;
DWORD g_bTestMode;
HANDLE g_hScanEvent;
WCHAR g_szBdAddr[64];
BYTE g_WriteBuffer[264];
DWORD g_fSectionsReady;

// Closes a module-wide handle that may still hold its initial value
// (INVALID_HANDLE_VALUE, or null when its opening failed).
static void CloseModuleHandle(HANDLE* phHandle)
{
    HANDLE h = *phHandle;
    if (h != NULL && h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    *phHandle = (h == INVALID_HANDLE_VALUE) ? INVALID_HANDLE_VALUE : NULL;
}

static void FreeConfigString(LPWSTR* ppsz)
{
    if (*ppsz != NULL) {
        LocalFree(*ppsz);
        *ppsz = NULL;
    }
}

static void CloseLeftoverConnection(void)
{
    EnterModuleLock(MODULE_LOCK_LIFECYCLE);
    PFN_UNLOAD_CLOSE pfnClose = g_pfnUnloadClose;
    BOOL fOpen = SHARED_GETP(g_hci.hUart) != NULL;
    LeaveModuleLock(MODULE_LOCK_LIFECYCLE);
    if (fOpen && pfnClose != NULL) {
        pfnClose();
    }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    (void)pReserved;
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        // Another component may have created the event already; opening it
        // then leaves its state alone.
        g_hBatteryLowEvent = CreateEventW(NULL, TRUE, FALSE, BATTERY_LOW_EVENT_NAME);
        if (g_hBatteryLowEvent != NULL) {
            NKDbgPrintfW(TEXT(" QZV4871: CREATED LOW MAIN EVENT\r\n"));
        } else {
            NKDbgPrintfW(TEXT(" QZV4871: FAILED TO CREATE LOW MAIN EVENT\r\n"));
        }
        DisableThreadLibraryCalls((HMODULE)hInstance);
        ResumeDriverThreads();
        break;
    case DLL_PROCESS_DETACH:
        // Nothing of the driver may run once its code is gone: the pauses
        // of its own threads end and they are waited for, and a connection
        // the stack left open is closed (frame/lifecycle.h).
        StopDriverThreads();
        CloseLeftoverConnection();
        CloseModuleHandle(&g_hBtd);
        CloseModuleHandle(&g_hHardwareChangeEvent);
        CloseModuleHandle(&g_hBatteryLowEvent);
        // What lives as long as the library: the settings' two strings, the
        // hand-off's critical sections and the controller's free event.
        FreeConfigString(&g_hci.Name);
        FreeConfigString(&g_hci.Script);
        CloseModuleHandle(&g_hci.hControllerFreeEvent);
        if (g_fSectionsReady) {
            DeleteCriticalSection(&g_hci.csRequest);
            DeleteCriticalSection(&g_hci.csRead);
            g_fSectionsReady = 0;
        }
        DeleteModuleLocks();
        CloseModuleHandle(&g_hUnloadEvent);
        CloseModuleHandle(&g_hThreadsGoneEvent);
        break;
    default:
        break;
    }
    return TRUE;
}
