// HCI_OpenConnection and HCI_CloseConnection: the stack brings its built-in
// transport up and down through these two entry points.
#include "hci/hci_transport.h"
#include "device/qzv_stream.h"
#include "frame/gpio_control.h"
#include "frame/lifecycle.h"
#include "frame/registry_params.h"
#include "transport/transport.h"

#define DRIVER_VERSION_TEXT TEXT("BT_M4420_6")
// "4420" as the platform hands it out: four ASCII characters, little-endian.
#define MODEL_NEEDS_REVISION 0x30323434u
#define MIN_HW_REVISION 2u

#define DCB_SIZE 28u
#define DCB_FLAGS_WORD 0x00006015u
#define DCB_XON_LIMIT 3000
#define DCB_XOFF_LIMIT 9000
#define DCB_XON_CHAR 0x11
#define DCB_XOFF_CHAR 0x13
#define PURGE_ALL (PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)

#define DISPATCH_STOP_WAIT 5000
#define RELEASE_PAUSE 100
#define RELEASE_PAUSE_LOW_BATTERY 10

#define BTD_DEVICE_NAME TEXT("BTD0:")
#define SCAN_MARK_OWN 1

DWORD g_dwClosesBegun;
DWORD g_dwClosesRunning;
DWORD g_dwClosesDone;

static void CloseTransport(BOOL fHonourTestMode);

// Creates the scan event, or withdraws this driver's stale mark on it (an
// inquiry or page that was still marked when the last connection ended).
static void PrepareScanEvent(void)
{
    HANDLE hScan = (HANDLE)SHARED_GETP(g_hScanEvent);
    if (hScan == NULL) {
        hScan = CreateEventW(NULL, TRUE, FALSE, SCAN_EVENT_NAME);
        SHARED_SETP(g_hScanEvent, hScan);
        if (hScan == NULL) {
            NKDbgPrintfW(TEXT("HCI_OpenConnection: Failed to create Scan In Progress event\r\n"));
        }
        return;
    }
    if (WaitForSingleObject(hScan, 0) == WAIT_OBJECT_0 &&
        GetEventData(hScan) == SCAN_MARK_OWN) {
        ResetEvent(hScan);
    }
}

// Admits only hardware the platform reports as compatible.
static BOOL IsHardwareCompatible(void)
{
    DWORD dwModel = 0;
    DWORD dwRevision = 0;
    DWORD cbReturned = 0;

    if (!KernelIoControl(IOCTL_HAL_QUERY_MODEL, NULL, 0, &dwModel, sizeof(dwModel),
                         &cbReturned)) {
        NKDbgPrintfW(TEXT("********** BT_ZK5590: Model Num Query Failed!! ********** \r\n"));
        return FALSE;
    }
    g_dwModelNumber = dwModel;
    if (dwModel != MODEL_NEEDS_REVISION) {
        return TRUE;
    }
    if (!KernelIoControl(IOCTL_HAL_QUERY_HW_REVISION, NULL, 0, &dwRevision,
                         sizeof(dwRevision), &cbReturned)) {
        NKDbgPrintfW(TEXT("********** BT_ZK5590: HW Rev Query Failed!! ********** \r\n"));
        return FALSE;
    }
    if (dwRevision < MIN_HW_REVISION) {
        NKDbgPrintfW(TEXT("********** BT_ZK5590: Needs to be at least DVT2 HW!! ********** \r\n"));
        return FALSE;
    }
    return TRUE;
}

// Purge, line settings and time-outs of the freshly opened port.
static BOOL ConfigurePort(HANDLE hUart)
{
    DCB dcb = {};
    COMMTIMEOUTS timeouts = {};

    if (!PurgeComm(hUart, PURGE_ALL)) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: PurgeComm failed on HCI UART (GetLastError() = 0x%08x)\r\n"),
                     GetLastError());
        return FALSE;
    }

    dcb.DCBlength = DCB_SIZE;
    dcb.BaudRate = g_hci.BaudInit;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fAbortOnError = 1;
    dcb.XonLim = DCB_XON_LIMIT;
    dcb.XoffLim = DCB_XOFF_LIMIT;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = DCB_XON_CHAR;
    dcb.XoffChar = DCB_XOFF_CHAR;
    if (!SetCommState(hUart, &dcb)) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: SetCommState failed on HCI UART (GetLastError() = 0x%08x)\r\n"),
                     GetLastError());
        return FALSE;
    }

    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = 100;
    if (!SetCommTimeouts(hUart, &timeouts)) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: SetCommTimeouts failed on HCI UART (GetLastError() = 0x%08x)\r\n"),
                     GetLastError());
        return FALSE;
    }
    SetCommMask(hUart, EV_RXCHAR);
    return TRUE;
}

// The hand-off fields start empty; the dispatch thread is not running yet.
// The transport's own bookkeeping behind them keeps counting.
static void ClearHandoffFields(void)
{
    SHARED_SETP(g_hci.pReadBuffer, NULL);
    SHARED_SET(g_hci.cbReadBuffer, 0);
    SHARED_SET(g_hci.cbReadResult, 0);
    SHARED_SETP(g_hci.pWriteData, NULL);
    SHARED_SET(g_hci.cbWriteData, 0);
    SHARED_SET(g_hci.fRequestPending, 0);
    SHARED_SET(g_hci.dwRequestType, 0);
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_AWAKE);
    SHARED_SET(g_hci.fReaderGone, 0);
}

// Critical sections, the three hand-off events and the dispatch thread.
static BOOL StartDispatch(void)
{
    // The three hand-off events, and the thread's end event, which stays
    // set once the thread has stopped (manual reset).
    HANDLE* aphEvents[4] = {&g_hci.hReadBufferEvent, &g_hci.hReadPacketEvent,
                            &g_hci.hRequestDoneEvent, &g_hci.hDispatchEndEvent};
    HANDLE hThread;

    if (!SHARED_GET(g_fSectionsReady)) {
        InitializeCriticalSection(&g_hci.csRequest);
        InitializeCriticalSection(&g_hci.csRead);
        SHARED_SET(g_fSectionsReady, 1);
    }

    for (DWORD i = 0; i < 4; i++) {
        HANDLE hEvent = CreateEventW(NULL, i == 3, FALSE, NULL);
        if (hEvent == NULL) {
            NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: CreateEvent failed (GetLastError() = 0x%08x)\r\n"),
                         GetLastError());
            return FALSE;
        }
        SHARED_SETP(*aphEvents[i], hEvent);
    }
    // Set while nothing holds the controller (transport/handoff.h); it
    // lives as long as the sections, since a waiter holds no lock.
    if (SHARED_GETP(g_hci.hControllerFreeEvent) == NULL) {
        SHARED_SETP(g_hci.hControllerFreeEvent, CreateEventW(NULL, TRUE, TRUE, NULL));
        if (SHARED_GETP(g_hci.hControllerFreeEvent) == NULL) {
            NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: CreateEvent failed (GetLastError() = 0x%08x)\r\n"),
                         GetLastError());
            return FALSE;
        }
    }

    SHARED_SET(g_hci.fStopThread, 0);
    hThread = CreateThread(NULL, 0, DispatchThread, &g_hci, 0, NULL);
    SHARED_SETP(g_hci.hDispatchThread, hThread);
    if (hThread == NULL) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: CreateThread failed (GetLastError() = 0x%08x)\r\n"),
                     GetLastError());
        return FALSE;
    }
    // The setting is on the platform's 0..255 scale and passes unchanged.
    CeSetThreadPriority(hThread, (int)g_hci.Priority256);
    return TRUE;
}

// The stack's device and its hardware-change event, until "BTD0:" has been
// opened once; they then stay open for the library's lifetime.
static void OpenStackDevice(void)
{
    HANDLE hBtd;
    HANDLE hChange;

    if ((HANDLE)SHARED_GETP(g_hBtd) != INVALID_HANDLE_VALUE) {
        return;
    }
    // This step repeats while "BTD0:" is missing: release the event handle
    // an earlier attempt obtained instead of leaking one per open.
    hChange = (HANDLE)SHARED_GETP(g_hHardwareChangeEvent);
    if (hChange != NULL && hChange != INVALID_HANDLE_VALUE) {
        CloseHandle(hChange);
    }
    SHARED_SETP(g_hHardwareChangeEvent,
                OpenEventW(EVENT_ALL_ACCESS, FALSE, HARDWARE_CHANGE_EVENT_NAME));

    hBtd = CreateFileW(BTD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    SHARED_SETP(g_hBtd, hBtd);
    if (hBtd == INVALID_HANDLE_VALUE) {
        NKDbgPrintfW(TEXT("BT DEVICE WAS NOT OPENED!!!!!\r\n"));
    }
}

// Steps 6 to 19 of the open; FALSE once a failure has been logged.
static BOOL BringUpTransport(void)
{
    HANDLE hUart;
    GPIO_INTERFACE* pGpio;

    if (ReadRegistryParameters(HCI_REGISTRY_KEY, &g_hci, HCI_REG_PARAM_COUNT, g_RegParams) != 0) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: Failed read HCI registry parameters\r\n"));
        return FALSE;
    }

    hUart = CreateFileW(g_hci.Name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, NULL);
    if (hUart == INVALID_HANDLE_VALUE) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: Failed open UART HCI interface (GetLastError() = 0x%08x)\r\n"),
                     GetLastError());
        return FALSE;
    }
    SHARED_SETP(g_hci.hUart, hUart);

    pGpio = GpioOpen();
    SHARED_SETP(g_hci.pGpio, pGpio);
    if (pGpio == NULL) {
        NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: Failed open GPIO interface (GetLastError() = 0x%08x)\r\n"),
                     GetLastError());
        return FALSE;
    }
    HCI_StartHardware();

    if (!ConfigurePort(hUart)) {
        return FALSE;
    }
    ClearHandoffFields();
    if (!StartDispatch()) {
        return FALSE;
    }
    OpenStackDevice();
    return TRUE;
}

// Starts the on-time measurement unless one runs.
static void StartOnTime(void)
{
    EnterModuleLock(MODULE_LOCK_ONTIME);
    if (SHARED_GET(g_dwOnTick) == 0) {
        SHARED_SET(g_dwOnTick, GetTickCount());
    }
    LeaveModuleLock(MODULE_LOCK_ONTIME);
}

// The unload closes a connection the stack left open: its dispatch thread
// must not outlive the library's code.
static void CloseForUnload(void)
{
    CloseTransport(FALSE);
}

int HCI_OpenConnection(void)
{
    int iResult = 0;

    NKDbgPrintfW(TEXT(" +++ HCI_OpenConnection +++\r\n"));
    NKDbgPrintfW(TEXT(" +++ Driver version %s +++ \r\n"), DRIVER_VERSION_TEXT);

    // One open or close at a time (frame/lifecycle.h).
    EnterModuleLock(MODULE_LOCK_LIFECYCLE);
    // Test mode keeps a connection open across the stack's close; opening
    // again must not touch its port, thread or events.
    if (SHARED_GET(g_hci.opened)) {
        NKDbgPrintfW(TEXT("HCI_OpenConnection: Connection already open\r\n"));
        SHARED_SET(g_hci.fReaderGone, 0);  // the stack reads again
        iResult = 1;
    } else {
        SHARED_SET(g_hci.fRecovering, 0);
        PrepareScanEvent();
        if (IsUnloading()) {
            // Nothing may start in code that is about to go.
            NKDbgPrintfW(TEXT("ERROR: HCI_OpenConnection: Library is unloading\r\n"));
            LeaveModuleLock(MODULE_LOCK_LIFECYCLE);
            return 0;
        }
        if (!IsHardwareCompatible()) {
            LeaveModuleLock(MODULE_LOCK_LIFECYCLE);
            return 0;
        }
        BeginLink();
        g_pfnUnloadClose = CloseForUnload;
        if (BringUpTransport()) {
            CompleteLinkOpen();
            SHARED_SET(g_hci.opened, 1);
            iResult = 1;
        } else {
            NKDbgPrintfW(TEXT("[ZK5590 BT]:HCI_OpenConnection Failed!!\r\n"));
            // A failed open leaves nothing behind, test mode or not: a port
            // kept open here would make every later open fail.
            CloseTransport(FALSE);
        }
    }

    NKDbgPrintfW(TEXT(" --- HCI_OpenConnection ---\r\n"));
    StartOnTime();
    LeaveModuleLock(MODULE_LOCK_LIFECYCLE);
    return iResult;
}

// Wakes every thread blocked in a read or write hand-off (the transport
// tells the close's wake-up from a stale signal on their events), then has
// the dispatch thread give back a posted read buffer.
static void ReleaseCallers(void)
{
    ReleaseWaiters(&g_hci);
    // A dispatch thread that has ended itself serves no request; the request
    // then returns at once (ExecuteRequest).
    if (SHARED_GET(g_hci.opened)) {
        ExecuteRequest(&g_hci, REQUEST_CANCEL_READ);
    }
}

// Every caller that was inside the hand-off when the close began holds
// csRequest or csRead until it leaves; taking each once waits for them.
// Callers that come later find the link closing and leave at once.
static void DrainHandoff(void)
{
    if (!SHARED_GET(g_fSectionsReady)) {
        return;
    }
    EnterCriticalSection(&g_hci.csRequest);
    LeaveCriticalSection(&g_hci.csRequest);
    EnterCriticalSection(&g_hci.csRead);
    LeaveCriticalSection(&g_hci.csRead);
}

static void CloseEventHandle(HANDLE* phEvent)
{
    HANDLE hEvent = (HANDLE)SHARED_GETP(*phEvent);
    if (hEvent != NULL) {
        CloseHandle(hEvent);
        SHARED_SETP(*phEvent, NULL);
    }
}

// Stops the dispatch thread and frees what the open created, in the order
// the thread's shutdown needs: flag, port, thread, events.
static void TearDown(void)
{
    HANDLE hThread;
    HANDLE hEnded;
    GPIO_INTERFACE* pGpio;

    // New callers of the hand-off are refused from here on, and a packet
    // half received is given up (frame/lifecycle.h).
    SetLinkPhase(LINK_CLOSING);
    ReleaseCallers();
    SHARED_SET(g_hci.fStopThread, 1);
    // Ends a thread that waits for a reader's buffer, before the port goes.
    WakeDispatchThread(&g_hci);

    CloseHandle((HANDLE)SHARED_GETP(g_hci.hUart));
    SHARED_SETP(g_hci.hUart, NULL);

    hThread = (HANDLE)SHARED_GETP(g_hci.hDispatchThread);
    if (hThread != NULL) {
        // Its end event first: inside the unload the loader lock keeps its
        // handle unsignalled until the unload is over (frame/lifecycle.h).
        hEnded = (HANDLE)SHARED_GETP(g_hci.hDispatchEndEvent);
        if (hEnded != NULL) {
            WaitForSingleObject(hEnded, DISPATCH_STOP_WAIT);
        }
        WaitForSingleObject(hThread, hEnded != NULL ? DRIVER_THREAD_END_WAIT : DISPATCH_STOP_WAIT);
        CloseHandle(hThread);
        SHARED_SETP(g_hci.hDispatchThread, NULL);
    }

    DrainHandoff();
    CloseEventHandle(&g_hci.hReadBufferEvent);
    CloseEventHandle(&g_hci.hReadPacketEvent);
    CloseEventHandle(&g_hci.hRequestDoneEvent);
    CloseEventHandle(&g_hci.hDispatchEndEvent);

    // The pause the released callers had to leave the hand-off; they have
    // (DrainHandoff), but the stack's timing is used to it.
    Sleep(g_bLowBattery ? RELEASE_PAUSE_LOW_BATTERY : RELEASE_PAUSE);

    HCI_StopHardware();
    pGpio = (GPIO_INTERFACE*)SHARED_GETP(g_hci.pGpio);
    if (pGpio != NULL) {
        GpioClose(pGpio);
        SHARED_SETP(g_hci.pGpio, NULL);
    }
    SHARED_SET(g_hci.opened, 0);
    SetLinkPhase(LINK_CLOSED);
}

// The radio's on-time, rounded to whole seconds; unsigned arithmetic keeps
// it right across a wrap of the tick count. The close counts as done only
// with its seconds stored: a switch-on that looks for them meanwhile waits
// on the lock.
static void AccountOnTime(void)
{
    EnterModuleLock(MODULE_LOCK_ONTIME);
    DWORD dwOnTick = SHARED_GET(g_dwOnTick);
    DWORD dwSeconds = (GetTickCount() - dwOnTick + 500) / 1000;

    if (g_bLowBattery) {
        // Power control writes the record when the power comes back.
        g_wOnTimeSeconds = (WORD)dwSeconds;
    } else if (dwOnTick != 0) {
        LogUsageTime(dwSeconds);
        SHARED_SET(g_dwOnTick, 0);
    }
    InterlockedIncrement((LONG volatile*)&g_dwClosesDone);
    LeaveModuleLock(MODULE_LOCK_ONTIME);
}

// A link whose dispatch thread is gone: failed, or ended by the thread
// itself (a failed send or acknowledgement), which no move marks.
static BOOL HasLostDispatch(void)
{
    return SHARED_GETP(g_hci.hUart) != NULL &&
           (LinkPhase(SHARED_GET(g_dwLinkState)) == LINK_FAILED || SHARED_GET(g_hci.fStopThread));
}

static void CloseTransport(BOOL fHonourTestMode)
{
    NKDbgPrintfW(TEXT(" +++ HCI_CloseConnection +++\r\n"));
    // Before any waiter is released, the running number first (the reader
    // takes them in the other order).
    InterlockedIncrement((LONG volatile*)&g_dwClosesRunning);
    InterlockedIncrement((LONG volatile*)&g_dwClosesBegun);
    // A second closer waits here for the first, then finds nothing open.
    EnterModuleLock(MODULE_LOCK_LIFECYCLE);
    // Test mode keeps a working link running for its programs; one whose
    // dispatch thread is gone is torn down, or the recovery that closes it
    // could never bring it back, and its programs would write into nothing.
    if (fHonourTestMode && SHARED_GET(g_bTestMode) && !HasLostDispatch()) {
        NKDbgPrintfW(TEXT("******************* Test Mode Active - Skip Hardware Shutdown ***************** \r\n"));
        ReleaseCallers();
        // Its reader is gone for good: what the controller sends is consumed.
        SHARED_SET(g_hci.dwConsumedPackets, 0);
        SHARED_SET(g_hci.fReaderGone, 1);
    } else if (SHARED_GETP(g_hci.hUart) != NULL) {
        TearDown();
    } else if (LinkPhase(SHARED_GET(g_dwLinkState)) != LINK_CLOSED) {
        // An open that failed before its port opened made nothing to tear
        // down, but its link ends closed all the same.
        SetLinkPhase(LINK_CLOSED);
    }
    InterlockedDecrement((LONG volatile*)&g_dwClosesRunning);
    NKDbgPrintfW(TEXT(" --- HCI_CloseConnection ---\r\n"));
    AccountOnTime();
    LeaveModuleLock(MODULE_LOCK_LIFECYCLE);
}

void HCI_CloseConnection(void)
{
    CloseTransport(TRUE);
}
