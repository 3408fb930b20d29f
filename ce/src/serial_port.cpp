// Serial port: opening, closing, settings, purge and power requests.
#include "serial_port.h"

#include <fcntl.h>

#include <cstring>

#include "serial_line.h"
#include "serial_sys.h"

namespace ce::detail::serial {

std::shared_ptr<SerialPort> SerialPort::Open(std::shared_ptr<PortEntry> entry, DWORD dwAccess,
                                             DWORD dwShareMode)
{
    const std::string hostPath = entry->HostPath();
    std::shared_ptr<SerialPort> port(new SerialPort(std::move(entry), dwAccess, dwShareMode));
    if (!port->m_entry->Claim(dwShareMode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    port->m_fClaimed = true;
    const DWORD dwError = port->Setup(hostPath);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return nullptr;  // the destructor gives the claim back
    }
    return port;
}

SerialPort::SerialPort(std::shared_ptr<PortEntry> entry, DWORD dwAccess, DWORD dwShareMode)
    : m_entry(std::move(entry)), m_dwAccess(dwAccess), m_dwShareMode(dwShareMode),
      m_dcb(DefaultDcb())
{
}

SerialPort::~SerialPort()
{
    if (m_fClaimed) {
        m_entry->Release(m_dwShareMode);
    }
}

DWORD SerialPort::Setup(const std::string& hostPath)
{
    for (const Waker* pWaker : {&m_readWake, &m_writeWake, &m_eventWake}) {
        if (!pWaker->Valid()) {
            return ErrorFromErrno(pWaker->Error());
        }
    }
    const int fd = SysOpen(hostPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    m_fd = UniqueFd(fd);
    m_fPseudoTerminal = IsPseudoTerminal(fd);
    // Raw mode and the default settings at once; a file that is no tty
    // fails here.
    const int error = ApplyDcb(fd, m_dcb, m_fPseudoTerminal);
    return error == 0 ? ERROR_SUCCESS : ErrorFromErrno(error);
}

void SerialPort::OnHandleClosed()
{
    m_fClosed.store(true);
    m_readWake.Signal();
    m_writeWake.Signal();
    m_eventWake.Signal();
    // The name is free for the next open right away, while calls still in
    // progress finish on this object.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fClaimed) {
        m_fClaimed = false;
        m_entry->Release(m_dwShareMode);
    }
}

bool SerialPort::RefuseClosed() const
{
    if (m_fClosed.load()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return true;
    }
    return false;
}

BOOL SerialPort::GetState(DCB* pDcb)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    if (pDcb == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *pDcb = m_dcb;
    return TRUE;
}

BOOL SerialPort::SetState(const DCB* pDcb)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    if (pDcb == nullptr || CheckDcb(*pDcb) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Under the lock, so that the stored DCB is the one last put into effect.
    std::lock_guard<std::mutex> lock(m_mutex);
    const int error = ApplyDcb(m_fd.Get(), *pDcb, m_fPseudoTerminal);
    if (error != 0) {
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    }
    m_dcb = *pDcb;
    m_dcb.DCBlength = sizeof(DCB);
    return TRUE;
}

BOOL SerialPort::GetTimeouts(COMMTIMEOUTS* pTimeouts)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    if (pTimeouts == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *pTimeouts = m_timeouts;
    return TRUE;
}

BOOL SerialPort::SetTimeouts(const COMMTIMEOUTS* pTimeouts)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    if (pTimeouts == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeouts = *pTimeouts;
    return TRUE;
}

BOOL SerialPort::SetMask(DWORD dwMask)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    // No lock: the caller is a thread posting a request, and the waiter's
    // core should keep the settings' lock to itself.
    m_dwMask.store(dwMask);
    // Kept until a wait sees it: a wait that begins just after this call
    // must end too, or the caller's wake-up would be lost.
    m_fWakePending.store(true);
    if (m_fEventBlocked.load()) {
        m_eventWake.Signal();
    }
    return TRUE;
}

BOOL SerialPort::GetMask(DWORD* pdwMask)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    if (pdwMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwMask = m_dwMask.load();
    return TRUE;
}

BOOL SerialPort::Purge(DWORD dwFlags)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    const DWORD dwAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if ((dwFlags & ~dwAll) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwFlags & PURGE_TXABORT) {
        m_txAborts.fetch_add(1);
        m_writeWake.Signal();
    }
    if (dwFlags & PURGE_RXABORT) {
        m_rxAborts.fetch_add(1);
        m_readWake.Signal();
    }
    if (dwFlags & PURGE_RXCLEAR) {
        m_rx.Clear();
    }
    const int error =
        FlushLine(m_fd.Get(), (dwFlags & PURGE_RXCLEAR) != 0, (dwFlags & PURGE_TXCLEAR) != 0);
    if (error != 0) {
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}

BOOL SerialPort::IoControl(DWORD dwCode, void* /*pIn*/, DWORD /*cbIn*/, void* pOut, DWORD cbOut,
                           DWORD* pcbReturned)
{
    if (RefuseClosed()) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const DWORD dwError = AnswerPowerRequest(dwCode, pOut, cbOut, &m_dwPowerState, pcbReturned);
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

}  // namespace ce::detail::serial
