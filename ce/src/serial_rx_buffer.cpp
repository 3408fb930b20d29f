// Receive buffer of the serial driver.
#include "serial_rx_buffer.h"

#include <cerrno>
#include <cstring>

#include "call_counts.h"
#include "serial_sys.h"

namespace ce::detail::serial {

DWORD RxBuffer::Take(BYTE* p, DWORD cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_head never passes m_tail, so the unsigned difference cannot wrap: with head 10 and tail
    // 14, a request for 100 takes 4.
    const DWORD cbTaken = cb < m_tail - m_head ? cb : m_tail - m_head;
    // SerialPort::Read lets a null buffer through when it asks for 0 bytes; memcpy is not reached
    // then.
    if (cbTaken != 0) {
        std::memcpy(p, m_ab + m_head, cbTaken);
        m_head += cbTaken;
        CountCall(Counted::BytesCopied, cbTaken);
    }
    return cbTaken;
}

RxBuffer::Fill RxBuffer::FillFrom(int fd, int* pError)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read and WaitEvent can both fill, under different locks of the port; the one that comes
    // second finds the first one's bytes here and must not read over them.
    if (m_head != m_tail) {
        return Fill::Data;
    }
    m_head = m_tail = 0;
    const ssize_t cbRead = SysRead(fd, m_ab, kSize);
    if (cbRead > 0) {
        m_tail = static_cast<DWORD>(cbRead);
        return Fill::Data;
    }
    // A tty reads 0 once its other end has hung up; a pseudo-terminal's
    // master side says EIO instead.
    if (cbRead == 0 || errno == EIO) {
        return Fill::HungUp;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Fill::Empty;
    }
    *pError = errno;
    return Fill::Error;
}

bool RxBuffer::HasData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_head != m_tail;
}

void RxBuffer::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_head = m_tail = 0;
}

}  // namespace ce::detail::serial
