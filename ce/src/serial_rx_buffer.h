// The receive buffer of a serial port. Callers read a byte at a time, so
// the bytes come from here, and the kernel is asked only when the buffer is
// empty, with one non-blocking read of up to its whole size. Any thread may
// use it; a short lock guards it, never held across a wait.
#pragma once

#include <mutex>

#include <windows.h>

namespace ce::detail::serial {

class RxBuffer {
public:
    enum class Fill {
        Data,    // bytes are buffered (already, or by this call)
        Empty,   // the kernel had nothing
        HungUp,  // the other end is gone: nothing will come
        Error,   // the read failed with *pError
    };

    // Moves up to cb buffered bytes to p; their number.
    DWORD Take(BYTE* p, DWORD cb);
    // When the buffer is empty, one read() from the line into it.
    Fill FillFrom(int fd, int* pError);
    bool HasData();
    void Clear();

private:
    static constexpr DWORD kSize = 4096;

    std::mutex m_mutex;
    DWORD m_head = 0;  // next byte to hand out
    DWORD m_tail = 0;  // end of the buffered bytes
    BYTE m_ab[kSize];
};

}  // namespace ce::detail::serial
