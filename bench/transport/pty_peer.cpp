/*
 * Opens pseudo-terminal pairs and moves bytes over non-blocking descriptors as if they blocked.
 * Each transfer tries the read or write first and goes to poll only when the call moves nothing,
 * so a ready line costs no poll. Time-outs apply to each wait, not to the whole transfer.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {
namespace {

// Packets are binary: without raw mode the terminal layer would echo them, hold input until a
// newline and act on bytes such as 0x03.
void MakeRawNonBlocking(int fd)
{
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool Await(int fd, short events, int timeoutMs)
{
    pollfd pfd{fd, events, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // Also true on a hang-up or error, which the caller's next read or write then reports.
    return r > 0;
}

}  // namespace

PtyPair::PtyPair()
{
    char szName[128] = {};
    if (::openpty(&m_master, &m_slave, szName, nullptr, nullptr) != 0) {
        // With both at -1, Valid is false and the destructor closes nothing.
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = szName;
    MakeRawNonBlocking(m_slave);
    MakeRawNonBlocking(m_master);
}

PtyPair::~PtyPair()
{
    if (m_master >= 0) {
        ::close(m_master);
    }
    if (m_slave >= 0) {
        ::close(m_slave);
    }
}

bool WriteAll(int fd, const uint8_t* pb, size_t cb)
{
    while (cb > 0) {
        const ssize_t n = ::write(fd, pb, cb);
        if (n > 0) {
            pb += n;
            cb -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!Await(fd, POLLOUT, 5000)) {
            return false;
        }
    }
    return true;
}

bool ReadExact(int fd, uint8_t* pb, size_t cb, int timeoutMs)
{
    while (cb > 0) {
        const ssize_t n = ::read(fd, pb, cb);
        if (n > 0) {
            pb += n;
            cb -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!Await(fd, POLLIN, timeoutMs)) {
            return false;
        }
    }
    return true;
}

// A result of 0 stands for a time-out, an error and the end of the line alike.
size_t ReadSome(int fd, uint8_t* pb, size_t cb, int timeoutMs)
{
    const ssize_t n = ::read(fd, pb, cb);
    if (n > 0) {
        return static_cast<size_t>(n);
    }
    if (!Await(fd, POLLIN, timeoutMs)) {
        return 0;
    }
    const ssize_t m = ::read(fd, pb, cb);
    return m > 0 ? static_cast<size_t>(m) : 0;
}

bool ChunkReader::Read(uint8_t* pb, size_t cb, int timeoutMs)
{
    while (cb > 0) {
        if (m_head == m_tail) {
            ++m_cSyscalls;
            const ssize_t r = ::read(m_fd, m_ab, sizeof m_ab);
            if (r > 0) {
                m_head = 0;
                m_tail = static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            ++m_cSyscalls;
            if (!Await(m_fd, POLLIN, timeoutMs)) {
                return false;
            }
            continue;
        }
        // A packet may span two chunks: of 4096 buffered bytes, four 1021-byte packets leave 12,
        // so the fifth takes those 12 and then 1009 from the next read.
        const size_t cbTaken = std::min(cb, m_tail - m_head);
        std::memcpy(pb, m_ab + m_head, cbTaken);
        m_head += cbTaken;
        pb += cbTaken;
        cb -= cbTaken;
    }
    return true;
}

}  // namespace bench
