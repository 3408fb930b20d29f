// Owned descriptors and eventfd wake-ups of the serial driver.
#include "serial_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "serial_sys.h"

namespace ce::detail::serial {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this test a self-move would close the descriptor before handing it over.
    if (this != &other) {
        Reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::Reset()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Back to -1, so that a second Reset or the destructor does not close a number the system
        // may have reused.
        m_fd = -1;
    }
}

// Nonblocking, so that reading a counter already at zero returns at once.
Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_fd.Valid()) {
        m_error = errno;
    }
}

void Waker::Signal() const
{
    SysSignalEventfd(m_fd.Get());
}

void Waker::Drain() const
{
    SysDrainEventfd(m_fd.Get());
}

}  // namespace ce::detail::serial
