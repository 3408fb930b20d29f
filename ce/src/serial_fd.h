// Descriptors owned by a serial port: the line itself and the eventfds that
// wake its blocked calls.
#pragma once

#include <utility>

namespace ce::detail::serial {

// Closes its descriptor when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset();

private:
    int m_fd = -1;
};

// A counter that poll() sees as readable while it is nonzero. Signal adds
// one; Drain takes the counter back to zero. Only the one thread that owns
// a waker's waits may drain it, or another poller could miss its wake-up.
class Waker {
public:
    // Invalid when no eventfd could be made; Error() is then the errno.
    Waker();
    bool Valid() const { return m_fd.Valid(); }
    int Error() const { return m_error; }
    int Fd() const { return m_fd.Get(); }
    void Signal() const;
    void Drain() const;

private:
    UniqueFd m_fd;
    int m_error = 0;
};

}  // namespace ce::detail::serial
