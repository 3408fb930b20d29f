/*
 * Opens the driver's global g_hci on a host serial path and shuts it down again, with the
 * DriverLink object's lifetime as the open period. Open prepares the port first, then the shared
 * state and events, and starts the dispatch thread after them, since the thread is handed g_hci.
 * Close asks the thread to stop and waits for it before closing the events. As g_hci is one
 * global, one link should be open at a time.
 */
#include "bench_link.h"

#include "ce/host.h"
#include "ce/host/serial.h"
#include "frame/lifecycle.h"
#include "transport/transport.h"

namespace bench {

DriverLink::DriverLink(const std::string& hostPath, unsigned baud)
{
    ce::SetDebugSinkNone();
    m_fOpen = Open(hostPath, baud);
}

DriverLink::~DriverLink()
{
    Close();
}

bool DriverLink::Open(const std::string& hostPath, unsigned baud)
{
    if (!ce::SetSerialPortPath("COM2:", hostPath)) {
        return false;
    }
    HANDLE hUart = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hUart == INVALID_HANDLE_VALUE) {
        return false;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    // As the driver's open sets them: reads return what is buffered at once.
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, 0, 1, 100};
    if (!PurgeComm(hUart, 0x0F) || !SetCommState(hUart, &dcb) ||
        !SetCommTimeouts(hUart, &timeouts) || !SetCommMask(hUart, EV_RXCHAR)) {
        // g_hci does not hold the handle yet, so Close could not reach it; it has to be closed
        // here.
        CloseHandle(hUart);
        return false;
    }
    SHARED_SETP(g_hci.hUart, hUart);
    g_hci.WriteTimeout = 5000;
    SHARED_SET(g_hci.fRecovering, 0);
    SHARED_SET(g_hci.fStopThread, 0);
    SHARED_SET(g_hci.fRequestPending, 0);
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_AWAKE);
    // Kept for the process's life, as the driver keeps them.
    static bool s_fSectionsReady = false;
    if (!s_fSectionsReady) {
        InitializeCriticalSection(&g_hci.csRequest);
        InitializeCriticalSection(&g_hci.csRead);
        s_fSectionsReady = true;
    }
    // The events are auto-reset and start unset: a signal releases one waiter and is then used up.
    SHARED_SETP(g_hci.hReadBufferEvent, CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SHARED_SETP(g_hci.hReadPacketEvent, CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SHARED_SETP(g_hci.hRequestDoneEvent, CreateEventW(nullptr, FALSE, FALSE, nullptr));
    BeginLink();
    SetLinkPhase(LINK_OPEN);
    HANDLE hThread = CreateThread(nullptr, 0, DispatchThread, &g_hci, 0, nullptr);
    SHARED_SETP(g_hci.hDispatchThread, hThread);
    // Set even if CreateThread failed, so that Close does not return early and still closes the
    // port and the events.
    SHARED_SET(g_hci.opened, 1);
    return hThread != NULL;
}

// Clears the field after closing, so a second call finds null and does not close the same handle
// twice.
static void CloseEvent(HANDLE& hEvent)
{
    HANDLE h = (HANDLE)SHARED_GETP(hEvent);
    if (h != NULL) {
        CloseHandle(h);
        SHARED_SETP(hEvent, nullptr);
    }
}

void DriverLink::Close()
{
    if (!SHARED_GET(g_hci.opened)) {
        return;
    }
    SetLinkPhase(LINK_CLOSING);
    ReleaseWaiters(&g_hci);
    ExecuteRequest(&g_hci, REQUEST_CANCEL_READ);
    // The flag goes up before the wake-up, so that a thread that wakes finds it set and need not
    // be woken again.
    SHARED_SET(g_hci.fStopThread, 1);
    WakeDispatchThread(&g_hci);
    CloseHandle((HANDLE)SHARED_GETP(g_hci.hUart));
    SHARED_SETP(g_hci.hUart, nullptr);
    HANDLE hThread = (HANDLE)SHARED_GETP(g_hci.hDispatchThread);
    if (hThread != NULL) {
        // The events are closed after this wait because the thread may still be using them.
        WaitForSingleObject(hThread, 5000);
        CloseHandle(hThread);
        SHARED_SETP(g_hci.hDispatchThread, nullptr);
    }
    CloseEvent(g_hci.hReadBufferEvent);
    CloseEvent(g_hci.hReadPacketEvent);
    CloseEvent(g_hci.hRequestDoneEvent);
    SHARED_SET(g_hci.opened, 0);
    SetLinkPhase(LINK_CLOSED);
}

}  // namespace bench
