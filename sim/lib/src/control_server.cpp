// The control channel's server: a thread that accepts connections on a
// unix socket and answers each line with ExecuteControlCommand.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <vector>

#include "sim/control.h"
#include "sim/write_all.h"
#include "unix_socket.h"

namespace sim {
namespace {

// Limits the unfinished rest a client may leave buffered, checked after the complete lines are
// taken out. 65536 bytes without a newline are kept, and if the next chunk ends that line it is
// still answered.
constexpr size_t kMaxLine = 65536;

// Reads errno, so callers with a reason of their own set it just before the call.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A socket file left by a server that is gone may be replaced; a live one
// or any other file may not.
void ClearStalePath(const std::string& path, const sockaddr_un& addr) {
    struct stat st{};
    // lstat judges a symbolic link itself, which then counts as not a socket. When nothing can be
    // examined here, bind reports what is wrong.
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        Fail("control socket path '" + path + "' exists and is not a socket");
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket file outlives its server, so only a successful connect shows that someone still
    // listens.
    if (probe && connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        errno = EADDRINUSE;
        Fail("control socket '" + path + "' is in use");
    }
    if (unlink(path.c_str()) != 0) Fail("unlink " + path);
}

bool SendAll(int fd, const std::string& text) {
    // Qualified because this overload hides the one in sim.
    return sim::SendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// One connection and its bytes after the last newline: "stats\nli" is answered once and leaves
// "li" for the next read.
struct Client {
    UniqueFd fd;
    std::string buffer;
};

// Answers every complete line; false when the client is to be dropped.
bool Serve(const ControlTargets& targets, Client& client) {
    char chunk[4096];
    ssize_t n = read(client.fd.Get(), chunk, sizeof chunk);
    // Zero is the peer's end of stream and drops the client; an interrupted read keeps it.
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    client.buffer.append(chunk, static_cast<size_t>(n));
    for (size_t eol; (eol = client.buffer.find('\n')) != std::string::npos;) {
        std::string line = client.buffer.substr(0, eol);
        client.buffer.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!SendAll(client.fd.Get(), ExecuteControlCommand(targets, line) + "\n")) return false;
    }
    if (client.buffer.size() > kMaxLine) {
        SendAll(client.fd.Get(), "error line too long\n");
        return false;
    }
    return true;
}

}  // namespace

ControlServer::ControlServer(ControlTargets targets, std::string path)
    : m_targets(std::move(targets)), m_path(std::move(path)) {
    sockaddr_un addr = UnixAddress(m_path);
    ClearStalePath(m_path, addr);
    m_listen.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_listen) Fail("socket");
    if (bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Fail("bind " + m_path);
    // The mode is set before listen, as no client can connect until then.
    if (chmod(m_path.c_str(), 0600) != 0 || listen(m_listen.Get(), 8) != 0) {
        int saved = errno;
        // A throwing constructor runs no destructor, so the file is removed here; unlink may
        // overwrite errno.
        unlink(m_path.c_str());
        errno = saved;
        Fail("listen " + m_path);
    }
    m_wake.Reset(eventfd(0, EFD_CLOEXEC));
    if (!m_wake) {
        unlink(m_path.c_str());
        Fail("eventfd");
    }
    // Started last, since Run uses the members set above.
    m_thread = std::thread([this] { Run(); });
}

ControlServer::~ControlServer() {
    uint64_t one = 1;
    // Run never reads the eventfd, so it stays readable and ends the loop at its next poll.
    ssize_t ignored = write(m_wake.Get(), &one, sizeof one);
    (void)ignored;
    m_thread.join();
    unlink(m_path.c_str());
}

void ControlServer::Run() {
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds{{m_wake.Get(), POLLIN, 0}, {m_listen.Get(), POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd.Get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        // Clients first: accepting may grow the vector that fds mirrors.
        for (size_t i = clients.size(); i-- > 0;) {
            // Entry i matches fds[i + 2]. Going backwards, erasing client 1 of 3 moves only client
            // 2, already served.
            if (fds[i + 2].revents && !Serve(m_targets, clients[i])) clients.erase(clients.begin() + static_cast<long>(i));
        }
        if (fds[1].revents & POLLIN) {
            UniqueFd fd(accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) clients.push_back(Client{std::move(fd), {}});
        }
    }
}

}  // namespace sim
