// Owned descriptors and eventfd wake-ups of the serial driver.
#include "serial_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ce::detail::serial {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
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
        m_fd = -1;
    }
}

Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_fd.Valid()) {
        m_error = errno;
    }
}

void Waker::Signal() const
{
    // Fails only when the counter would overflow, and then it is readable
    // already: the wake-up is not lost.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(m_fd.Get(), &one, sizeof one);
}

void Waker::Drain() const
{
    uint64_t value = 0;
    [[maybe_unused]] ssize_t r = ::read(m_fd.Get(), &value, sizeof value);
}

}  // namespace ce::detail::serial
