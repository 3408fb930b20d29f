// The pty adapter: one thread that reads the line into the controller and
// writes what the controller hands out, sleeping in ppoll until a byte
// arrives, the line can take more, the next deadline passes, or the
// controller announces output through the eventfd.
#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sim {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void MakeRaw(int fd, const std::string& what) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) Fail(what + ": tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) Fail(what + ": tcsetattr");
}

void SetFlags(int fd, const std::string& what) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail(what + ": O_NONBLOCK");
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) Fail(what + ": FD_CLOEXEC");
}

timespec ToTimespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

PtyLink::PtyLink(Controller& controller, PtyOptions options)
    : m_controller(controller), m_options(std::move(options)) {
    if (m_options.path.empty()) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) Fail("openpty");
        m_line.Reset(master);
        m_slaveHold.Reset(slave);
        char name[PATH_MAX];
        if (ttyname_r(slave, name, sizeof name) != 0) Fail("ttyname_r");
        m_slavePath = name;
        // Until the host opens the slave and sets its own mode, an echoing
        // line discipline would bounce the controller's bytes back to it.
        MakeRaw(slave, "pty slave");
        SetFlags(slave, "pty slave");
        SetFlags(master, "pty master");
    } else {
        m_line.Reset(::open(m_options.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!m_line) Fail("open " + m_options.path);
        // A file or a device without a line discipline would fail at the
        // first read or setting, long after the program said it serves.
        if (!isatty(m_line.Get())) throw std::runtime_error(m_options.path + " is not a tty");
        MakeRaw(m_line.Get(), m_options.path);
        m_slavePath = m_options.path;
    }
    m_wake.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wake) Fail("eventfd");
    int wakeFd = m_wake.Get();
    m_controller.SetOutputListener([wakeFd] {
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);  // a full counter wakes all the same
        (void)ignored;
    });
    m_thread = std::thread([this] { Run(); });
}

PtyLink::~PtyLink() {
    m_stop = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wake.Get(), &one, sizeof one);
    (void)ignored;
    m_thread.join();
    m_controller.SetOutputListener(nullptr);
}

SerialSettings PtyLink::LineSettings() const { return ReadSerialSettings(m_line.Get()); }

std::string PtyLink::Error() const {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_error;
}

void PtyLink::Run() {
    while (!m_stop) {
        if (!Pump()) {
            if (m_options.onFailure) m_options.onFailure();
            return;
        }
    }
}

// The chunk being written, kept across passes when the line is full.
bool PtyLink::Pump() {
    const int fd = m_line.Get();
    Clock::time_point now = Clock::now();
    if (m_offset == m_pending.size()) {
        m_pending.clear();
        m_offset = 0;
        if (auto out = m_controller.TakeOutput()) m_pending = std::move(*out);
    }
    bool wantWrite = m_offset < m_pending.size();
    std::optional<Clock::time_point> wakeAt;
    if (wantWrite && now < m_writeNotBefore) {
        wantWrite = false;
        wakeAt = m_writeNotBefore;
    } else if (!wantWrite) {
        wakeAt = m_controller.NextDeadline();
    }
    // A paced line takes the host's bytes no faster than the baud rate
    // either: the rest waits in the pty, and the host's writes block.
    const bool wantRead = !m_options.paceToBaud || now >= m_readNotBefore;
    if (!wantRead && (!wakeAt || m_readNotBefore < *wakeAt)) wakeAt = m_readNotBefore;
    const short lineEvents = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    pollfd fds[2] = {{fd, lineEvents, 0}, {m_wake.Get(), POLLIN, 0}};
    timespec ts{};
    if (wakeAt) ts = ToTimespec(*wakeAt - now);
    if (ppoll(fds, 2, wakeAt ? &ts : nullptr, nullptr) < 0) {
        if (errno == EINTR) return true;
        return GiveUp("ppoll");
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = ::read(m_wake.Get(), &count, sizeof count);
        (void)ignored;
    }
    if (wantRead && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!ReadLine()) return false;
    }
    if (wantWrite && (fds[0].revents & POLLOUT)) return WriteLine();
    return true;
}

bool PtyLink::ReadLine() {
    uint8_t buffer[4096];
    // Paced: one small piece per turn, so the line's time is spent evenly.
    const size_t size = m_options.paceToBaud ? kPacedReadSize : sizeof buffer;
    const int rounds = m_options.paceToBaud ? 1 : 16;  // then let output have its turn
    for (int round = 0; round < rounds; ++round) {
        const unsigned baud = m_options.paceToBaud ? RateForPiece() : 0;
        ssize_t n = ::read(m_line.Get(), buffer, size);
        if (n > 0) {
            m_controller.Receive(buffer, static_cast<size_t>(n));
            if (m_options.paceToBaud) m_readNotBefore = PacedUntil(m_readNotBefore, static_cast<size_t>(n), baud);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n == 0) errno = 0;
        return GiveUp(n == 0 ? "read: end of file" : "read");
    }
    return true;
}

bool PtyLink::WriteLine() {
    const unsigned baud = m_options.paceToBaud ? RateForPiece() : 0;
    ssize_t n = ::write(m_line.Get(), m_pending.data() + m_offset, m_pending.size() - m_offset);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        return GiveUp("write");
    }
    m_offset += static_cast<size_t>(n);
    if (m_options.paceToBaud) m_writeNotBefore = PacedUntil(m_writeNotBefore, static_cast<size_t>(n), baud);
    return true;
}

unsigned PtyLink::RateForPiece() {
    const unsigned baud = LineSettings().baud;
    if (m_pacedBaud && *m_pacedBaud != baud) m_pacedRateChanges.fetch_add(1);
    m_pacedBaud = baud;
    return baud;
}

// When the line is free again after size bytes: 10 bits per byte on the
// wire (start, 8 data, stop) at the baud rate the host set.
Clock::time_point PtyLink::PacedUntil(Clock::time_point notBefore, size_t size, unsigned baud) {
    const Clock::time_point now = Clock::now();
    if (baud == 0) return now;
    auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 * size / baud));
    return std::max(notBefore, now) + cost;
}

bool PtyLink::GiveUp(const char* what) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_error = std::string(what) + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
}

}  // namespace sim
