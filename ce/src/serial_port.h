// An open "COMn:" port on a host tty or pseudo-terminal.
//
// Threads: any thread may call any operation. Reads are served one caller
// at a time (m_readMutex), so are writes (m_writeMutex) and comm-event
// waits (m_waitMutex); a read, a write and a wait proceed side by side.
// Each of the three has its own eventfd, which only its current caller
// drains, so that no wake-up meant for one is swallowed by another.
//
// SetCommMask leaves a flag that the next wait takes (a wait that begins
// just after the call must end too), and writes the wait's eventfd only
// when a wait is blocked in poll or about to be: a wait that spins or runs
// sees the flag without a system call on either side (serial_wait_spin.h).
//
// Comm events: only EV_RXCHAR is ever reported; other mask bits are kept.
//
// A line whose other end has hung up reads as silence (a pseudo-terminal
// whose master was closed): reads return nothing and waits wait for a
// SetCommMask or the close, while writes fail.
//
// Close: CloseHandle marks the port closed and signals all three eventfds;
// a call in progress returns FALSE with ERROR_OPERATION_ABORTED, a call
// that starts afterwards fails with ERROR_INVALID_HANDLE. The descriptor
// is closed only by the destructor, after the last call has returned, so
// no call ever reaches a closed or reused descriptor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "object.h"
#include "serial_fd.h"
#include "serial_port_entry.h"
#include "serial_rx_buffer.h"
#include "serial_wait_spin.h"

struct pollfd;

namespace ce::detail::serial {

class SerialPort final : public FileObject, public CommPort {
public:
    // Opens the entry's host path: null with the last error set on failure
    // (ERROR_ACCESS_DENIED when the port is held exclusively).
    static std::shared_ptr<SerialPort> Open(std::shared_ptr<PortEntry> entry, DWORD dwAccess,
                                            DWORD dwShareMode);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    BOOL Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead) override;
    BOOL Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten) override;
    BOOL IoControl(DWORD dwCode, void* pIn, DWORD cbIn, void* pOut, DWORD cbOut,
                   DWORD* pcbReturned) override;
    CommPort* AsCommPort() override { return this; }
    void OnHandleClosed() override;
    std::string Describe() const override { return m_entry->Name(); }

    BOOL GetState(DCB* pDcb) override;
    BOOL SetState(const DCB* pDcb) override;
    BOOL GetTimeouts(COMMTIMEOUTS* pTimeouts) override;
    BOOL SetTimeouts(const COMMTIMEOUTS* pTimeouts) override;
    BOOL Purge(DWORD dwFlags) override;
    BOOL SetMask(DWORD dwMask) override;
    BOOL GetMask(DWORD* pdwMask) override;
    BOOL WaitEvent(DWORD* pdwEvtMask) override;

private:
    SerialPort(std::shared_ptr<PortEntry> entry, DWORD dwAccess, DWORD dwShareMode);
    DWORD Setup(const std::string& hostPath);

    // Why a wait ended.
    enum class Wake { Line, Own, Timeout, Failed };
    // Waits for the line (when fd >= 0) or the call's own eventfd; counts
    // the call as blocked meanwhile. On Failed, errno holds the reason.
    Wake WaitFor(int fd, short events, const Waker& own, int timeoutMs);

    BOOL ReadFrom(BYTE* pb, DWORD cb, DWORD* pcbRead);
    BOOL WriteTo(const BYTE* pb, DWORD cb, DWORD* pcbWritten);
    bool RefuseClosed() const;  // true, with ERROR_INVALID_HANDLE, once closed
    BOOL Aborted() const;       // FALSE with ERROR_OPERATION_ABORTED

    const std::shared_ptr<PortEntry> m_entry;
    const DWORD m_dwAccess;
    const DWORD m_dwShareMode;
    bool m_fClaimed = false;  // guarded by m_mutex once the port is open
    bool m_fPseudoTerminal = false;
    UniqueFd m_fd;
    Waker m_readWake;   // close, PURGE_RXABORT
    Waker m_writeWake;  // close, PURGE_TXABORT
    Waker m_eventWake;  // close, SetCommMask

    std::atomic<bool> m_fClosed{false};
    std::atomic<unsigned> m_rxAborts{0};
    std::atomic<unsigned> m_txAborts{0};

    std::mutex m_readMutex;
    std::mutex m_writeMutex;
    std::mutex m_waitMutex;
    RxBuffer m_rx;

    // The SetCommMask hand-off: a SetCommMask stores m_fWakePending, then
    // looks at m_fEventBlocked; a wait stores m_fEventBlocked, then looks at
    // m_fWakePending, before it polls. (Sequentially consistent both: one
    // of the two sees the other's store, so the wake-up is not lost.)
    std::atomic<bool> m_fWakePending{false};  // a SetCommMask not yet seen by a wait
    std::atomic<bool> m_fEventBlocked{false};
    // Whether the port's last transfer was a write (else a read), and the
    // spin of the waits after each (under m_waitMutex).
    std::atomic<bool> m_fLastWasWrite{false};
    WaitSpin m_eventSpin[2];

    mutable std::mutex m_mutex;  // guards the settings below
    DCB m_dcb;
    COMMTIMEOUTS m_timeouts = {};
    std::atomic<DWORD> m_dwMask{0};  // read by waits without the lock
    DWORD m_dwPowerState = 0;     // D0
};

}  // namespace ce::detail::serial
