// The in-memory serial port: the calls of one open handle.
#include "memory_serial_port.h"

#include <cstring>

#include "platform_internal.h"
#include "serial_line.h"

namespace ce::detail::memserial {

namespace {

// What one ReadFile does under its COMMTIMEOUTS, as on the pty port.
struct ReadPlan {
    bool fAtOnce = false;  // never wait
    bool fOnAny = false;   // end once a byte was delivered
    // Deadline for the whole read, fixed when it starts; empty means no overall limit.
    std::optional<Clock::time_point> total;
    DWORD dwIntervalMs = 0;  // 0: no limit on the silence after a byte
};

ReadPlan PlanRead(const COMMTIMEOUTS& t, DWORD cb)
{
    ReadPlan plan;
    const Clock::time_point now = Clock::now();
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutConstant == 0 &&
        (t.ReadTotalTimeoutMultiplier == 0 || t.ReadTotalTimeoutMultiplier == MAXDWORD)) {
        plan.fAtOnce = true;
        return plan;
    }
    // Waits up to the constant for a first byte. The multiplier is only a marker here and is not
    // multiplied by cb.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD) {
        plan.fOnAny = true;
        plan.total = now + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
        return plan;
    }
    // Computed in 64 bits because the product can exceed a DWORD. Multiplier 10, cb 100 and
    // constant 500 give 1500 ms; a sum of 0 leaves the read without a deadline.
    const uint64_t totalMs =
        uint64_t(t.ReadTotalTimeoutMultiplier) * cb + t.ReadTotalTimeoutConstant;
    if (totalMs != 0) {
        plan.total = now + std::chrono::milliseconds(totalMs);
    }
    // An interval of MAXDWORD can still get here, for example with multiplier 0 and constant 500.
    // It then means "return with the first bytes" and must not be used as a duration.
    plan.fOnAny = t.ReadIntervalTimeout == MAXDWORD;
    plan.dwIntervalMs = plan.fOnAny ? 0 : t.ReadIntervalTimeout;
    return plan;
}

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}

// Counts a blocked call for the line's WaitsInProgress and, when it has no
// time-out, for WaitsForInput until the next wake-up. Made and ended under
// the line's lock.
class WaitCount {
public:
    WaitCount(Line& line, bool fTimed)
        : m_line(line), m_fInput(!fTimed), m_uRound(line.m_uWakeRound)
    {
        ++m_line.m_cWaits;
        m_line.m_cInputWaits += m_fInput ? 1 : 0;
    }
    // When the round has moved on, NotifyLocked has already zeroed m_cInputWaits, and taking this
    // call off again would make the count wrong. m_cWaits is not reset by a wake-up, so it always
    // drops here.
    ~WaitCount()
    {
        --m_line.m_cWaits;
        if (m_fInput && m_uRound == m_line.m_uWakeRound) {
            --m_line.m_cInputWaits;  // no wake-up came: a time-out or a spurious wake
        }
    }
    WaitCount(const WaitCount&) = delete;
    WaitCount& operator=(const WaitCount&) = delete;

private:
    Line& m_line;
    const bool m_fInput;
    const unsigned m_uRound;
};

}  // namespace

std::shared_ptr<Port> Port::Open(std::shared_ptr<Line> line, DWORD dwAccess, DWORD dwShareMode)
{
    // Must be declared before the lock. On refusal the lock is then released first and ~Port can
    // take the same mutex; in the other order the thread would deadlock on itself. The line is
    // copied, not moved, because it is used again below.
    std::shared_ptr<Port> port(new Port(line, dwAccess, dwShareMode));
    std::lock_guard<std::mutex> lock(line->m_mutex);
    // Share mode 0 asks for the line alone, so it fails while any handle is open; a line held that
    // way refuses every further open.
    if (line->m_fExclusive || (dwShareMode == 0 && line->m_cOpen != 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ++line->m_cOpen;
    line->m_fExclusive = dwShareMode == 0;
    // A refused port never gets this flag, so its destructor leaves the line's counters alone.
    port->m_fClaimed = true;
    return port;
}

Port::~Port()
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    ReleaseLocked();
}

// Runs at close and again in the destructor. The flag makes the second run do nothing; otherwise
// m_cOpen would drop twice and the exclusive claim of a later open could be cleared.
void Port::ReleaseLocked()
{
    if (m_fClaimed) {
        m_fClaimed = false;
        --m_line->m_cOpen;
        if (m_dwShareMode == 0) {
            m_line->m_fExclusive = false;
        }
    }
}

void Port::OnHandleClosed()
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    // Set before the wake-up, so calls blocked on this port end with ERROR_OPERATION_ABORTED,
    // while calls that start later get ERROR_INVALID_HANDLE.
    m_fClosed = true;
    ReleaseLocked();  // the name is free for the next open at once
    m_line->NotifyLocked();
}

bool Port::RefuseClosedLocked() const
{
    if (m_fClosed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return true;
    }
    return false;
}

BOOL Port::Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead)
{
    DWORD cbRead = 0;
    BOOL fOk = FALSE;
    if ((m_dwAccess & GENERIC_READ) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (pBuffer == nullptr && cbToRead != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        // Held even while a wait releases the line's mutex, so a second reader on this port cannot
        // take bytes out of the middle of a request. Two ports on one line still compete for the
        // bytes.
        std::lock_guard<std::mutex> readLock(m_readMutex);
        std::unique_lock<std::mutex> lock(m_line->m_mutex);
        if (!RefuseClosedLocked()) {
            fOk = ReadLocked(lock, static_cast<BYTE*>(pBuffer), cbToRead, &cbRead);
        }
    }
    // Stored on failure as well: an aborted read reports the bytes it had already taken from the
    // queue.
    if (pcbRead != nullptr) {
        *pcbRead = cbRead;
    }
    return fOk;
}

BOOL Port::ReadLocked(std::unique_lock<std::mutex>& lock, BYTE* pb, DWORD cb, DWORD* pcbRead)
{
    const ReadPlan plan = PlanRead(m_timeouts, cb);
    // A purge ends this read only if it comes after this snapshot; earlier ones are already in the
    // number.
    const unsigned aborts = m_rxAborts;
    RxQueue& rx = m_line->m_rx;
    for (;;) {
        *pcbRead += static_cast<DWORD>(rx.Take(pb + *pcbRead, cb - *pcbRead));
        // A read of zero bytes meets the first condition at once and never waits.
        if (*pcbRead == cb || (plan.fOnAny && *pcbRead != 0) || plan.fAtOnce) {
            return TRUE;
        }
        std::optional<Clock::time_point> until = plan.total;
        // The silence limit applies once a byte was delivered and starts afresh on each pass,
        // since a pass follows only from new bytes. The nearer limit wins: with 500 ms left in
        // total and an interval of 50 ms, this wait lasts 50 ms.
        if (*pcbRead != 0 && plan.dwIntervalMs != 0) {
            const auto interval = Clock::now() + std::chrono::milliseconds(plan.dwIntervalMs);
            until = until && *until < interval ? *until : interval;
        }
        auto woken = [&] { return !rx.Empty() || m_fClosed || m_rxAborts != aborts; };
        bool fWoken;
        {
            WaitCount count(*m_line, until.has_value());
            fWoken = until ? m_line->m_changed.wait_until(lock, *until, woken)
                           : (m_line->m_changed.wait(lock, woken), true);
        }
        // Looked at before the time-out and before taking more bytes, so a close or PURGE_RXABORT
        // fails the read even when data came in at the same moment.
        if (m_fClosed || m_rxAborts != aborts) {
            return Fail(ERROR_OPERATION_ABORTED);
        }
        if (!fWoken) {
            return TRUE;  // a time-out is no error
        }
    }
}

// The line takes every byte at once: a write never waits.
BOOL Port::Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten)
{
    if (pcbWritten != nullptr) {
        *pcbWritten = 0;
    }
    if ((m_dwAccess & GENERIC_WRITE) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (pBuffer == nullptr && cbToWrite != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto* pb = static_cast<const uint8_t*>(pBuffer);
    std::function<void(const uint8_t*, size_t)> onWrite;
    {
        std::lock_guard<std::mutex> lock(m_line->m_mutex);
        if (RefuseClosedLocked()) {
            return FALSE;
        }
        m_line->m_written.insert(m_line->m_written.end(), pb, pb + cbToWrite);
        // Copied so that it can run after the lock is released; a handler may then answer with
        // Feed on the same line without deadlock.
        onWrite = m_line->m_onWrite;
    }
    if (pcbWritten != nullptr) {
        *pcbWritten = cbToWrite;
    }
    if (onWrite && cbToWrite != 0) {
        onWrite(pb, cbToWrite);
    }
    return TRUE;
}

BOOL Port::WaitEvent(DWORD* pdwEvtMask)
{
    if (pdwEvtMask == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *pdwEvtMask = 0;
    std::lock_guard<std::mutex> waitLock(m_waitMutex);
    std::unique_lock<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    for (;;) {
        if (m_fClosed) {
            return Fail(ERROR_OPERATION_ABORTED);
        }
        // A mask change ends the wait with TRUE and an event mask of 0. It is tested before the
        // zero mask, so after SetMask(0) one wait succeeds and the next fails. Several changes
        // before a wait collapse into one wake-up.
        if (m_fWakePending) {
            m_fWakePending = false;
            return TRUE;
        }
        if (m_dwMask == 0) {
            return Fail(ERROR_INVALID_PARAMETER);  // nothing could end the wait
        }
        // Tests the queue, not an arrival: unread bytes satisfy every call until they are read or
        // purged. Other mask bits are accepted but never end a wait.
        if ((m_dwMask & EV_RXCHAR) != 0 && !m_line->m_rx.Empty()) {
            *pdwEvtMask = EV_RXCHAR;
            return TRUE;
        }
        // Counted anew on each pass, so a call woken for another port's sake shows up in the new
        // round. The wait needs no predicate because the loop repeats all the checks.
        WaitCount count(*m_line, false);
        m_line->m_changed.wait(lock);
    }
}

BOOL Port::SetMask(DWORD dwMask)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    m_dwMask = dwMask;
    // Kept until a wait sees it: a wait that begins just after this call
    // must end too, or the caller's wake-up would be lost.
    m_fWakePending = true;
    m_line->NotifyLocked();
    return TRUE;
}

BOOL Port::GetMask(DWORD* pdwMask)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    if (pdwMask == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *pdwMask = m_dwMask;
    return TRUE;
}

BOOL Port::Purge(DWORD dwFlags)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    const DWORD dwAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if ((dwFlags & ~dwAll) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags & PURGE_RXABORT) {
        // A counter needs no reset: each blocked read compares it with its own snapshot. It
        // belongs to this port, so reads on other handles go on.
        ++m_rxAborts;
        m_line->NotifyLocked();
    }
    // Still under the lock of the wake-up above, so no woken read can take the bytes first. The
    // queue is the line's, so the bytes are gone for every handle.
    if (dwFlags & PURGE_RXCLEAR) {
        m_line->m_rx.Clear();
    }
    return TRUE;  // writes never wait, so there is nothing to abort or clear
}

BOOL Port::GetState(DCB* pDcb)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    if (pDcb == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *pDcb = m_line->m_dcb;
    return TRUE;
}

BOOL Port::SetState(const DCB* pDcb)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    if (pDcb == nullptr || serial::CheckDcb(*pDcb) != ERROR_SUCCESS) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The settings belong to the line and show through every handle on it. The length is
    // overwritten so that GetState reports the real size whatever the caller passed.
    m_line->m_dcb = *pDcb;
    m_line->m_dcb.DCBlength = sizeof(DCB);
    return TRUE;
}

BOOL Port::GetTimeouts(COMMTIMEOUTS* pTimeouts)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    if (pTimeouts == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *pTimeouts = m_timeouts;
    return TRUE;
}

BOOL Port::SetTimeouts(const COMMTIMEOUTS* pTimeouts)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    if (pTimeouts == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Kept per handle. A read in progress has already made its plan and keeps the old values.
    m_timeouts = *pTimeouts;
    return TRUE;
}

BOOL Port::IoControl(DWORD dwCode, void*, DWORD, void* pOut, DWORD cbOut, DWORD* pcbReturned)
{
    std::lock_guard<std::mutex> lock(m_line->m_mutex);
    if (RefuseClosedLocked()) {
        return FALSE;
    }
    const DWORD dwError =
        serial::AnswerPowerRequest(dwCode, pOut, cbOut, &m_dwPowerState, pcbReturned);
    return dwError == ERROR_SUCCESS ? TRUE : Fail(dwError);
}

}  // namespace ce::detail::memserial
