// The serial port's wait for a comm event, as the device's serial driver
// gives it: it blocks until a character arrives, SetCommMask is called or
// the port is closed. Wine's own wait returns at once with an empty mask on
// a pseudo-terminal (it cannot read a pty's modem status); when it does,
// the wait is completed here by watching the receive queue, and
// SetCommMask or the close end it through the port's wake-up event.
#include <cstdio>
#include <map>

#include "coredll.h"

namespace coredll {
namespace {

constexpr DWORD kQueuePollMs = 2;

Lock& PortLock()
{
    static Lock lock;
    return lock;
}

// How often Wine's own wait came back empty, and the time it took: without
// this library's wait, the driver's dispatch thread would make one pass per
// such return.
struct EmptyWaits {
    long long count = 0;
    LONGLONG ticks = 0;
};

EmptyWaits& Empty()
{
    static EmptyWaits empty;
    return empty;
}

LONGLONG Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

void ReportEmptyWaits()
{
    EmptyWaits empty = Empty();
    if (empty.count == 0) {
        return;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    double meanMs = 1000.0 * static_cast<double>(empty.ticks) / static_cast<double>(frequency.QuadPart) /
                    static_cast<double>(empty.count);
    char text[160];
    std::snprintf(text, sizeof text, "WaitCommEvent returned mask 0 %lld times, after %.2f ms each (%.0f passes/s)",
                  empty.count, meanMs, meanMs > 0 ? 1000.0 / meanMs : 0.0);
    Say(std::string("wine: ") + text);
}

// The wake-up event of each port opened; kept for the process's life, as a
// wait may still hold it while its port closes (a few per run).
std::map<HANDLE, HANDLE>& Wakes()
{
    static std::map<HANDLE, HANDLE> wakes;
    return wakes;
}

HANDLE WakeOf(HANDLE hPort)
{
    Hold hold(PortLock());
    auto it = Wakes().find(hPort);
    if (it != Wakes().end()) {
        return it->second;
    }
    HANDLE hWake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Wakes()[hPort] = hWake;
    return hWake;
}

}  // namespace

void SerialClosing(HANDLE hPort)
{
    Hold hold(PortLock());
    auto it = Wakes().find(hPort);
    if (it != Wakes().end()) {
        // A wait in progress sees the closed port at its next look.
        SetEvent(it->second);
    }
    ReportEmptyWaits();
}

}  // namespace coredll

using namespace coredll;

extern "C" BOOL WINAPI Play_SetCommMask(HANDLE hPort, DWORD dwMask)
{
    BOOL fResult = ::SetCommMask(hPort, dwMask);
    if (KindOf(hPort) == Kind::kSerial) {
        SetEvent(WakeOf(hPort));
    }
    return fResult;
}

extern "C" BOOL WINAPI Play_WaitCommEvent(HANDLE hPort, LPDWORD pdwMask, LPOVERLAPPED pOverlapped)
{
    if (pOverlapped != nullptr || KindOf(hPort) != Kind::kSerial) {
        return ::WaitCommEvent(hPort, pdwMask, pOverlapped);
    }
    HANDLE hWake = WakeOf(hPort);
    // A wake-up left over from a SetCommMask with no wait in progress would
    // end this wait early; the caller copes with an empty mask anyway.
    for (;;) {
        DWORD dwMask = 0;
        LONGLONG start = Now();
        if (!::WaitCommEvent(hPort, &dwMask, nullptr)) {
            return FALSE;
        }
        if (dwMask != 0) {
            *pdwMask = dwMask;
            return TRUE;
        }
        {
            Hold hold(PortLock());
            Empty().count++;
            Empty().ticks += Now() - start;
        }
        NoteOnce("waitcomm", "WaitCommEvent on the pty returned at once with mask 0; waiting on the receive queue instead");
        DWORD dwErrors = 0;
        COMSTAT stat = {};
        if (!ClearCommError(hPort, &dwErrors, &stat)) {
            return FALSE;
        }
        DWORD dwWatched = 0;
        GetCommMask(hPort, &dwWatched);
        if (stat.cbInQue > 0 && (dwWatched & EV_RXCHAR) != 0) {
            *pdwMask = EV_RXCHAR;
            return TRUE;
        }
        if (WaitForSingleObject(hWake, kQueuePollMs) == WAIT_OBJECT_0) {
            *pdwMask = 0;
            return KindOf(hPort) == Kind::kSerial ? TRUE : (SetLastError(ERROR_INVALID_HANDLE), FALSE);
        }
    }
}
