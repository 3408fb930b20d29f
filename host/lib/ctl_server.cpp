// The control socket: its directory and file, the peer check, one request
// line in and one reply line out per connection.
#include "host/lib/ctl_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qzv::host {
namespace {

// A peer that connects and says nothing holds the channel this long.
constexpr std::chrono::milliseconds kRequestTimeout{5000};

// Serves a Unix domain socket from one thread, which takes a connection, reads a request line, has
// the CtlDevice carry it out and writes the reply before it accepts the next peer. Start prepares
// the directory and the socket file before that thread exists; the destructor wakes the thread
// through an eventfd, joins it and then removes the file. The eventfd is polled both between
// connections and while a line is read, so a silent peer does not hold up the shutdown.
// CtlClaim::Take is a separate step that locks a file beside the socket and leaves the socket
// itself alone.
bool Fail(std::string* error, const std::string& reason)
{
    if (error) {
        *error = reason;
    }
    return false;
}

// Reads errno, so call it straight after the call that failed.
std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// "/run/x/a.ctl" gives "/run/x", "/a.ctl" gives "/", and a bare "a.ctl" gives "." for the working
// directory.
std::string Directory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory is made 0700 when missing; an existing one must be this
// user's and closed to everyone else, or another user could replace the
// socket (or reach it in the moment before its mode is set).
bool PrepareDirectory(const std::string& dir, std::string* error)
{
    // Creating first and accepting EEXIST leaves no gap between a test and the creation. Only the
    // last level is made; a missing parent is an error.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(error, SystemError("cannot create " + dir));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test even if it leads to a directory.
    if (::lstat(dir.c_str(), &st) != 0) {
        return Fail(error, SystemError(dir));
    }
    if (!S_ISDIR(st.st_mode)) {
        return Fail(error, dir + " is not a directory");
    }
    if (st.st_uid != ::geteuid()) {
        return Fail(error, dir + " belongs to another user");
    }
    // Any permission bit for group or others is enough to refuse: 0750 & 077 leaves 050.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Fail(error, dir + " is open to other users (mode " + mode + "; it must be 0700)");
    }
    return true;
}

sockaddr_un Address(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the closing zero too and checks no length, so ValidPath must have passed the path
    // first.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

bool ValidPath(const std::string& path, std::string* error)
{
    // Strictly less than the size leaves room for the closing zero: an array of 108 bytes holds a
    // path of at most 107.
    return (!path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path)) ||
           Fail(error, "control socket path '" + path + "' is empty or too long");
}

// Whether a socket file is there that somebody listens on; false with
// *error set when the path holds something else.
bool LiveSocket(const std::string& path, bool* pbLive, std::string* error)
{
    *pbLive = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing path is a success with *pbLive false; other errors fail.
        return errno == ENOENT || Fail(error, SystemError(path));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return Fail(error, path + " exists and is not a socket");
    }
    // A connection that succeeds proves a listener. Nothing is sent over it, and a CtlServer at
    // the other end drops a connection that ends without data and sends no reply.
    sim::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = Address(path);
    const auto* pAddr = reinterpret_cast<const sockaddr*>(&addr);
    *pbLive = probe && ::connect(probe.Get(), pAddr, sizeof addr) == 0;
    return true;
}

std::string AnotherHost(const std::string& path)
{
    return "another qzv-host listens on " + path;
}

// A socket nobody listens on is left from a host that ended; it goes.
bool ClearStaleSocket(const std::string& path, std::string* error)
{
    bool bLive = false;
    if (!LiveSocket(path, &bLive, error)) {
        return false;
    }
    if (bLive) {
        return Fail(error, AnotherHost(path));
    }
    // ENOENT is fine: LiveSocket also reports "not live" when there was no file at all.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(error, SystemError("cannot remove the stale socket " + path));
    }
    return true;
}

void Send(int fd, const CtlReply& reply)
{
    const std::string line = FormatCtlReply(reply) + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // One call may take only part of the line, hence the loop. Without MSG_NOSIGNAL a peer
        // that has closed its end would raise SIGPIPE, which ends the process by default.
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the peer went; nobody is left to tell
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

std::unique_ptr<CtlClaim> CtlClaim::Take(const std::string& path, std::string* error)
{
    if (!ValidPath(path, error) || !PrepareDirectory(Directory(path), error)) {
        return nullptr;
    }
    const std::string lockPath = path + ".lock";
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a program started from
    // the host would otherwise inherit the descriptor and keep the lock. O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    sim::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        Fail(error, SystemError("cannot open " + lockPath));
        return nullptr;
    }
    // LOCK_NB returns at once with EWOULDBLOCK while another holder has the lock, which is
    // reported as another host instead of waiting for it.
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        Fail(error, errno == EWOULDBLOCK ? AnotherHost(path) : SystemError("cannot lock " + lockPath));
        return nullptr;
    }
    // A server that took no lock (an older host) still owns a live socket.
    bool bLive = false;
    if (!LiveSocket(path, &bLive, error)) {
        return nullptr;
    }
    if (bLive) {
        Fail(error, AnotherHost(path));
        return nullptr;
    }
    return std::unique_ptr<CtlClaim>(new CtlClaim(path, std::move(lock)));
}

// The three shorter forms end in the last one. Where the caller names no user, the process's
// effective user becomes the only one served; where it gives no hooks, they stay empty.
std::unique_ptr<CtlServer> CtlServer::Start(const std::string& path, std::string* error)
{
    return Start(path, ::geteuid(), CtlHooks{}, error);
}

std::unique_ptr<CtlServer> CtlServer::Start(const std::string& path, uid_t allowedUid,
                                            std::string* error)
{
    return Start(path, allowedUid, CtlHooks{}, error);
}

std::unique_ptr<CtlServer> CtlServer::Start(const std::string& path, CtlHooks hooks,
                                            std::string* error)
{
    return Start(path, ::geteuid(), std::move(hooks), error);
}

std::unique_ptr<CtlServer> CtlServer::Start(const std::string& path, uid_t allowedUid,
                                            CtlHooks hooks, std::string* error)
{
    // The order counts: the path must fit before it is used, the directory must be private before
    // anything in it is removed, and the old socket must be gone because bind fails on an existing
    // name.
    if (!ValidPath(path, error) || !PrepareDirectory(Directory(path), error) || !ClearStaleSocket(path, error)) {
        return nullptr;
    }
    sim::UniqueFd listenFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenFd) {
        Fail(error, SystemError("socket"));
        return nullptr;
    }
    const sockaddr_un addr = Address(path);
    // A failed bind made no file, so this exit leaves the path alone; the failures after it unlink
    // what bind created.
    if (::bind(listenFd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        Fail(error, SystemError("cannot bind " + path));
        return nullptr;
    }
    struct stat st {};
    // The mode is set before listen, and until listen no peer can connect. The lstat records the
    // inode by which the destructor recognises this file.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(listenFd.Get(), 8) != 0) {
        Fail(error, SystemError("cannot set up " + path));
        ::unlink(path.c_str());
        return nullptr;
    }
    sim::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake) {
        Fail(error, SystemError("eventfd"));
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<CtlServer>(
        new CtlServer(path, allowedUid, std::move(listenFd), std::move(wake), st.st_ino, std::move(hooks)));
}

// Members are built in the order the class declares them, whatever the order here. m_thread must
// be declared last, because Run uses the sockets and the device as soon as it starts.
CtlServer::CtlServer(std::string path, uid_t allowedUid, sim::UniqueFd listen,
                     sim::UniqueFd wake, ino_t inode, CtlHooks hooks)
    : m_path(std::move(path)),
      m_allowedUid(allowedUid),
      m_listen(std::move(listen)),
      m_wake(std::move(wake)),
      m_inode(inode),
      m_device(std::move(hooks)),
      m_thread(&CtlServer::Run, this)
{
}

CtlServer::~CtlServer()
{
    const uint64_t one = 1;
    // Nothing reads the eventfd afterwards, so it stays readable and every later poll on it
    // returns at once, whether in ReadLine or in Run.
    while (::write(m_wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Has to come before the members go, since the thread still uses them. A request already being
    // carried out is finished first.
    m_thread.join();
    // Only the socket this server made: a later host may own the path now.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
}

void CtlServer::Run()
{
    pthread_setname_np(pthread_self(), "ctl-server");
    for (;;) {
        pollfd fds[2] = {{m_listen.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the listening socket, so a connection that arrives together with the
        // shutdown is not served.
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            sim::UniqueFd peer(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer) {
                // Runs on this thread, so requests are taken one after another; further peers wait
                // in the listen queue.
                Serve(peer.Get());
            }
        }
    }
}

void CtlServer::Serve(int fd)
{
    ucred cred{};
    socklen_t cbCred = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot state its own. Another user gets
    // the refusal before any of its request is read.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cbCred) != 0 ||
        cred.uid != m_allowedUid) {
        Send(fd, {CtlStatus::kRefused, "this host serves its own user only"});
        return;
    }
    bool bTooLong = false;
    std::optional<std::string> line = ReadLine(fd, &bTooLong);
    // Only an overlong line is answered. A timeout, a shutdown or a peer that left without a word
    // ends the connection with no reply.
    if (!line) {
        if (bTooLong) {
            Send(fd, {CtlStatus::kBadRequest,
                      "request longer than " + std::to_string(kCtlMaxLine) + " bytes"});
        }
        return;
    }
    std::string reason;
    std::optional<CtlRequest> request = ParseCtlRequest(*line, &reason);
    Send(fd, request ? m_device.Execute(*request) : CtlReply{CtlStatus::kBadRequest, reason});
}

std::optional<std::string> CtlServer::ReadLine(int fd, bool* pbTooLong)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole line, not each read, so a peer that sends a byte now and then
    // cannot stretch its time.
    const Clock::time_point deadline = Clock::now() + kRequestTimeout;
    std::string data;
    for (;;) {
        const size_t newline = data.find('\n');
        if (newline != std::string::npos) {
            // Anything after the first newline is dropped: a connection carries one request.
            return data.substr(0, newline);
        }
        // Checked before each read of at most 512 bytes, so data never grows past 4096 + 512 =
        // 4608 bytes.
        if (data.size() > kCtlMaxLine) {
            *pbTooLong = true;
            return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so less than a millisecond left counts as none. It also keeps a
        // negative number from poll, which would wait without end.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Covers a failed poll, the timeout (0) and the wake from the destructor, which wins even
        // if request bytes are waiting.
        if (ready <= 0 || fds[1].revents != 0) {
            return std::nullopt;
        }
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A last line without its newline still counts.
            return data.empty() ? std::nullopt : std::optional<std::string>(data);
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace qzv::host
