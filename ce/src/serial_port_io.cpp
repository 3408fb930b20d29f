// Serial port: reads, writes and comm-event waits, the calls that block.
#include <poll.h>

#include <cerrno>

#include "call_counts.h"
#include "serial_port.h"
#include "serial_sys.h"
#include "serial_timeouts.h"

namespace ce::detail::serial {

SerialPort::Wake SerialPort::WaitFor(int fd, short events, const Waker& own, int timeoutMs)
{
    struct pollfd fds[2] = {{own.Fd(), POLLIN, 0}, {fd, events, 0}};
    int r;
    {
        WaitScope scope(*m_entry);
        r = SysPoll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    }
    if (timeoutMs != 0) {
        CountCall(Counted::WaitBlocked);
    }
    if (r < 0) {
        // An interrupted wait is looked at again like a wake-up of its own.
        return errno == EINTR ? Wake::Own : Wake::Failed;
    }
    if (r == 0) {
        return Wake::Timeout;
    }
    // The call's own wake-up first, so that a close is seen at once.
    if (fds[0].revents != 0) {
        CountCall(Counted::WaitWoken);
        return Wake::Own;
    }
    return Wake::Line;
}

BOOL SerialPort::Aborted() const
{
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
}

// The count is stored on every path, so a refused call reports 0 and one that fails midway reports
// the bytes already delivered. A null buffer passes when cbToRead is 0, and ReadFrom then succeeds
// in its first round.
BOOL SerialPort::Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead)
{
    DWORD cbRead = 0;
    BOOL fOk = FALSE;
    if (RefuseClosed()) {
    } else if ((m_dwAccess & GENERIC_READ) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (pBuffer == nullptr && cbToRead != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        // Held across the waits too: a second reader queues here, and its deadline starts only
        // when its turn comes.
        std::lock_guard<std::mutex> lock(m_readMutex);
        fOk = ReadFrom(static_cast<BYTE*>(pBuffer), cbToRead, &cbRead);
    }
    if (pcbRead != nullptr) {
        *pcbRead = cbRead;
    }
    return fOk;
}

BOOL SerialPort::ReadFrom(BYTE* pb, DWORD cb, DWORD* pcbRead)
{
    const unsigned aborts = m_rxAborts.load();
    auto take = [&] {
        *pcbRead += m_rx.Take(pb + *pcbRead, cb - *pcbRead);
        if (*pcbRead != 0) {
            m_fLastWasWrite.store(false, std::memory_order_relaxed);
        }
    };
    // What is buffered first: a read that it fills needs neither the
    // time-outs nor the line.
    take();
    if (*pcbRead == cb) {
        return TRUE;
    }
    COMMTIMEOUTS timeouts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        timeouts = m_timeouts;
    }
    const ReadPlan plan = PlanRead(timeouts, cb);
    bool fLine = true;  // false once the other end has hung up
    for (bool fFirst = true;; fFirst = false) {
        if (!fFirst) {
            take();  // what came since the last look
        }
        if (*pcbRead == cb || (plan.fOnAny && *pcbRead != 0)) {
            return TRUE;
        }
        if (fLine) {
            int error = 0;
            const RxBuffer::Fill fill = m_rx.FillFrom(m_fd.Get(), &error);
            if (fill == RxBuffer::Fill::Data) {
                continue;
            }
            if (fill == RxBuffer::Fill::Error) {
                SetLastError(ErrorFromErrno(error));
                return FALSE;
            }
            fLine = fill != RxBuffer::Fill::HungUp;
        }
        if (plan.fAtOnce) {
            return TRUE;
        }
        const int timeoutMs = *pcbRead != 0 && plan.dwIntervalMs != 0
                                  ? plan.total.PollTimeoutWithin(plan.dwIntervalMs)
                                  : plan.total.PollTimeout();
        if (timeoutMs == 0) {
            return TRUE;
        }
        switch (WaitFor(fLine ? m_fd.Get() : -1, POLLIN, m_readWake, timeoutMs)) {
        case Wake::Line:
            break;
        case Wake::Timeout:
            return TRUE;
        case Wake::Own:
            m_readWake.Drain();
            if (m_fClosed.load() || m_rxAborts.load() != aborts) {
                return Aborted();
            }
            break;
        case Wake::Failed:
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
    }
}

BOOL SerialPort::Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten)
{
    DWORD cbWritten = 0;
    BOOL fOk = FALSE;
    if (RefuseClosed()) {
    } else if ((m_dwAccess & GENERIC_WRITE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (pBuffer == nullptr && cbToWrite != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        fOk = WriteTo(static_cast<const BYTE*>(pBuffer), cbToWrite, &cbWritten);
    }
    if (pcbWritten != nullptr) {
        *pcbWritten = cbWritten;
    }
    return fOk;
}

// As much as the line takes before the deadline; a time-out is no error.
BOOL SerialPort::WriteTo(const BYTE* pb, DWORD cb, DWORD* pcbWritten)
{
    COMMTIMEOUTS timeouts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        timeouts = m_timeouts;
    }
    // Set once for the whole call, so partial writes share one time budget instead of renewing it.
    const Deadline deadline = PlanWrite(timeouts, cb);
    const unsigned aborts = m_txAborts.load();
    while (*pcbWritten < cb) {
        const ssize_t cbDone = SysWrite(m_fd.Get(), pb + *pcbWritten, cb - *pcbWritten);
        if (cbDone > 0) {
            *pcbWritten += static_cast<DWORD>(cbDone);
            m_fLastWasWrite.store(true, std::memory_order_relaxed);
            continue;
        }
        // A result of 0 is handled like a full line: wait for POLLOUT and try again.
        if (cbDone < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
        const int timeoutMs = deadline.PollTimeout();
        if (timeoutMs == 0) {
            return TRUE;
        }
        switch (WaitFor(m_fd.Get(), POLLOUT, m_writeWake, timeoutMs)) {
        case Wake::Line:
            break;
        case Wake::Timeout:
            return TRUE;
        case Wake::Own:
            m_writeWake.Drain();
            if (m_fClosed.load() || m_txAborts.load() != aborts) {
                return Aborted();
            }
            break;
        case Wake::Failed:
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
    }
    return TRUE;
}

// Ends with EV_RXCHAR once data is buffered (when the mask asks for it), or
// with 0 after a SetCommMask, made during the wait or before it.
BOOL SerialPort::WaitEvent(DWORD* pdwEvtMask)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    if (pdwEvtMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwEvtMask = 0;
    // Admits one waiter at a time, which also keeps the spin histories below to a single thread.
    std::lock_guard<std::mutex> waitLock(m_waitMutex);
    bool fLine = true;   // false once the other end has hung up
    bool fSpun = false;  // one spin per call, before its first poll
    for (;;) {
        if (m_fClosed.load()) {
            return Aborted();
        }
        // The exchange consumes the request, so one pending wake-up ends one wait. The closed flag
        // is tested first and wins over it.
        if (m_fWakePending.exchange(false)) {
            return TRUE;
        }
        const DWORD dwMask = m_dwMask.load();
        if (dwMask == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);  // nothing could end the wait
            return FALSE;
        }
        const bool fRx = (dwMask & EV_RXCHAR) != 0;
        // The bytes stay in the buffer, so further waits return at once until a Read takes them.
        if (fRx && m_rx.HasData()) {
            *pdwEvtMask = EV_RXCHAR;
            return TRUE;
        }
        if (!fSpun) {
            fSpun = true;
            // The bool is the index: 0 for waits after a read, 1 for waits after a write.
            WaitSpin& spin = m_eventSpin[m_fLastWasWrite.load(std::memory_order_relaxed)];
            if (spin.Spin(m_fWakePending, m_fClosed)) {
                continue;
            }
        }
        // From here a SetCommMask writes the eventfd; one that came before
        // this store is seen here instead.
        m_fEventBlocked.store(true);
        // The store must come before this load. The other way round, a request could fall between
        // them without an eventfd write, and the poll below has no time-out to end it.
        if (m_fWakePending.load()) {
            m_fEventBlocked.store(false);
            continue;
        }
        const Wake wake = WaitFor(fRx && fLine ? m_fd.Get() : -1, POLLIN, m_eventWake, -1);
        m_fEventBlocked.store(false);
        switch (wake) {
        case Wake::Line: {
            int error = 0;
            // The bytes go into the buffer that Read shares. If a Read emptied the line first, the
            // fill finds nothing and the wait goes on.
            const RxBuffer::Fill fill = m_rx.FillFrom(m_fd.Get(), &error);
            if (fill == RxBuffer::Fill::Error) {
                SetLastError(ErrorFromErrno(error));
                return FALSE;
            }
            fLine = fill != RxBuffer::Fill::HungUp;
            break;  // buffered data is reported at the top
        }
        case Wake::Own:
            m_eventWake.Drain();
            break;
        case Wake::Timeout:
            break;
        case Wake::Failed:
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
    }
}

}  // namespace ce::detail::serial
