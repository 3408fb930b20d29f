// The serial port's wait for a comm event, as the device's serial driver
// gives it: it blocks until a character arrives, SetCommMask is called or
// the port is closed, and a SetCommMask made while no wait is in progress
// ends the next wait at once. Wine's own wait on a pseudo-terminal misses a
// SetCommMask made just before it (the wait then blocks until a character
// comes, which a quiet controller never sends), so the wait is played
// here: the receive queue is watched, and SetCommMask or the close end the
// wait through the port's wake-up event.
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
    NoteOnce("waitcomm", "WaitCommEvent on the pty misses a SetCommMask made just before it; "
                         "the receive queue is watched instead (every 2 ms)");
    HANDLE hWake = WakeOf(hPort);
    // The first look takes a SetCommMask or close made since the last wait;
    // later looks wait for one while the queue stays empty.
    for (DWORD dwPollMs = 0;; dwPollMs = kQueuePollMs) {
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
        if (WaitForSingleObject(hWake, dwPollMs) == WAIT_OBJECT_0) {
            *pdwMask = 0;
            return KindOf(hPort) == Kind::kSerial ? TRUE : (SetLastError(ERROR_INVALID_HANDLE), FALSE);
        }
    }
}
