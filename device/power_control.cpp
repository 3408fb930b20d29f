// HCI_SetPower: the radio off and on by device power state, through the
// stack's callback and its "card" service on BTD0:. The stack closes and
// reopens the transport in answer (HCI_CloseConnection, HCI_OpenConnection).
#include "device/qzv_stream.h"
#include "hci/hci_transport.h"

#define CALLBACK_CARD_STOPPING 1u
#define CALLBACK_CARD_STARTED 0u

// Time the stack gets to finish closing the transport after a stop.
#define STOP_WAIT 800u
#define STOP_WAIT_LOW_BATTERY 300u
#define STOP_SLEEP 100u
#define STOP_SLEEP_LOW_BATTERY 30u

// The transitions of the power state table.
#define POWER_NO_CHANGE 0
#define POWER_SWITCH_OFF 1
#define POWER_SWITCH_ON 2

// The stack's name of its transport, with the terminator: 10 bytes.
static WCHAR g_szCard[] = TEXT("card");

// Closes done when the last switch-off in the battery-low mode began. The
// seconds in g_wOnTimeSeconds belong to that switch-off only when a close
// has run to its end since (it stores them as its last step).
static DWORD g_dwClosesAtOff;

static DWORD PowerTransition(DWORD dwCurrent, DWORD dwRequested)
{
    if (dwCurrent == (DWORD)D0 && dwRequested == (DWORD)D4) {
        return POWER_SWITCH_OFF;
    }
    if (dwCurrent == (DWORD)D4 && dwRequested <= (DWORD)D2) {
        return POWER_SWITCH_ON;
    }
    return POWER_NO_CHANGE;
}

static BOOL SendCardCommand(DWORD dwCode)
{
    return DeviceIoControl((HANDLE)SHARED_GETP(g_hBtd), dwCode, g_szCard, sizeof(g_szCard), NULL,
                           0, NULL, NULL);
}

static void CallStack(DWORD dwEvent)
{
    PFN_HCI_CALLBACK pfnCallback = (PFN_HCI_CALLBACK)SHARED_GETP(g_hci.pfnCallback);
    if (pfnCallback != NULL) {
        pfnCallback(dwEvent, NULL);
    }
}

static void SwitchOff(HCI_CONTEXT* pContext)
{
    HANDLE hBatteryLow = (HANDLE)SHARED_GETP(g_hBatteryLowEvent);
    HANDLE hChange;

    SHARED_SET(pContext->dwPowerState, D4);
    // A test of the manual-reset event; the wait leaves it signalled.
    if (hBatteryLow != NULL && WaitForSingleObject(hBatteryLow, 0) == WAIT_OBJECT_0) {
        g_bLowBattery = 1;
    }
    g_dwClosesAtOff = SHARED_GET(g_dwClosesDone);
    if (SHARED_GETP(pContext->pfnCallback) == NULL) {
        return;
    }
    CallStack(CALLBACK_CARD_STOPPING);
    if (!SendCardCommand(IOCTL_SERVICE_STOP)) {
        NKDbgPrintfW(TEXT("[ZK5590 BT]:Hardware Could not be stopped %d \r\n"), GetLastError());
        return;
    }
    if (!g_bLowBattery) {
        NKDbgPrintfW(TEXT("[ZK5590 BT]:Hardware Successfully Stopped\r\n"));
    }
    SHARED_SET(g_bCardStopped, 1);

    // The stack signals the change when it has closed the transport. An
    // event that could not be opened gets a fixed pause instead.
    hChange = (HANDLE)SHARED_GETP(g_hHardwareChangeEvent);
    if (hChange != NULL && hChange != INVALID_HANDLE_VALUE) {
        WaitForSingleObject(hChange, g_bLowBattery ? STOP_WAIT_LOW_BATTERY : STOP_WAIT);
    } else {
        Sleep(g_bLowBattery ? STOP_SLEEP_LOW_BATTERY : STOP_SLEEP);
    }
}

// The record the close of a battery-low switch-off could only keep. When no
// close has run since that switch-off (the stack was never asked, or
// refused), the seconds are stale and the measurement still runs: the next
// close, outside the battery-low mode, writes the whole on-time instead.
static void WriteDeferredRecord(void)
{
    // A close that is storing its seconds finishes first.
    EnterModuleLock(MODULE_LOCK_ONTIME);
    if (SHARED_GET(g_dwOnTick) != 0 && SHARED_GET(g_dwClosesDone) != g_dwClosesAtOff) {
        LogUsageTime((DWORD)g_wOnTimeSeconds);
        SHARED_SET(g_dwOnTick, 0);
    }
    g_bLowBattery = 0;
    LeaveModuleLock(MODULE_LOCK_ONTIME);
}

static void SwitchOn(HCI_CONTEXT* pContext)
{
    SHARED_SET(pContext->dwPowerState, D0);
    if (g_bLowBattery) {
        WriteDeferredRecord();
    }
    if (!SHARED_GET(g_bCardStopped)) {
        return;
    }
    if (!SendCardCommand(IOCTL_SERVICE_START)) {
        // g_bCardStopped stays set: the next switch-on tries again.
        NKDbgPrintfW(TEXT("[ZK5590 BT]: Hardware Could not be Started %d\r\n"), GetLastError());
        return;
    }
    NKDbgPrintfW(TEXT("[ZK5590 BT]: Hardware Successfully Started\r\n"));
    CallStack(CALLBACK_CARD_STARTED);
    SHARED_SET(g_bCardStopped, 0);
}

BOOL HCI_SetPower(HCI_CONTEXT* pContext, DWORD dwRequestedState)
{
    // One change at a time: two requests must not both see D0 and both
    // stop the card. The stack's close and open run meanwhile without it.
    EnterModuleLock(MODULE_LOCK_POWER);
    DWORD dwCurrent = SHARED_GET(pContext->dwPowerState);

    NKDbgPrintfW(TEXT(" +++ HCI_SetPower (D%d->D%d) +++\r\n"), dwCurrent, dwRequestedState);
    switch (PowerTransition(dwCurrent, dwRequestedState)) {
    case POWER_SWITCH_OFF:
        SwitchOff(pContext);
        break;
    case POWER_SWITCH_ON:
        SwitchOn(pContext);
        break;
    default:
        break;
    }
    NKDbgPrintfW(TEXT(" --- HCI_SetPower ---\r\n"));
    LeaveModuleLock(MODULE_LOCK_POWER);
    return TRUE;
}
