// Connecting to the host's control socket and exchanging one line.
#include "ctl_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "sim/unique_fd.h"

namespace qzv::ctl {
namespace {

// A power switch waits for the stack to close or to configure the
// controller anew; this is far beyond either.
constexpr int kReplyTimeoutSeconds = 60;

// Reads errno, so it must be called right after the failed call, before anything else can change
// it.
CallResult Broken(std::string* pError, const std::string& what)
{
    *pError = what + ": " + std::strerror(errno);
    return CallResult::kBroken;
}

}  // namespace

// Connects, sends the line, reads up to the first newline and parses what came before it. Each
// call uses a new connection, which the UniqueFd closes on every return. *pReply is written only
// for kReplied.
CallResult Call(const std::string& path, const std::string& requestLine, host::CtlReply* pReply,
                std::string* pError)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, so one that exactly fills sun_path is
    // refused too. The copy below relies on this.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *pError = "control socket path '" + path + "' is empty or too long";
        return CallResult::kBroken;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    sim::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return Broken(pError, "socket");
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, as building the message may change errno before the tests below.
        const int error = errno;
        *pError = path + ": " + std::strerror(error);
        if (error == EACCES || error == EPERM) {
            return CallResult::kDenied;
        }
        // ENOENT means that no socket file exists; ECONNREFUSED that the file is there but nobody
        // listens, as after a host that died.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) {
            return CallResult::kNoHost;
        }
        return CallResult::kBroken;
    }
    timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const std::string line = requestLine + "\n";
    // A host that refuses the caller replies and closes before it reads the
    // request; the send then fails, but the refusal waits to be read.
    std::string sendError;
    // send may take only part of the line, so the loop goes on from the first unsent byte.
    for (size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would end the
        // process before the refusal could be read.
        ssize_t n = ::send(fd.Get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Broken(&sendError, "sending the request");
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::string data;
    // The size test stops a peer that never sends a newline. It comes before each recv, so data
    // can pass the limit by at most one buffer.
    while (data.find('\n') == std::string::npos && data.size() <= host::kCtlMaxLine) {
        char buffer[512];
        ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // This is how the receive time-out set above shows itself.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *pError =
                "no reply from the host within " + std::to_string(kReplyTimeoutSeconds) + " s";
            return CallResult::kBroken;
        }
        if (n < 0) {
            return Broken(pError, "reading the reply");
        }
        if (n == 0) {
            // The host closed: what has arrived is judged below, and without a newline it is no
            // reply.
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    const size_t newline = data.find('\n');
    std::optional<host::CtlReply> reply =
        newline == std::string::npos ? std::nullopt : host::ParseCtlReply(data.substr(0, newline));
    // A reply that parses wins over a failed send; the send error is reported only when there is
    // none.
    if (!reply && !sendError.empty()) {
        *pError = sendError;
        return CallResult::kBroken;
    }
    if (!reply) {
        *pError = data.empty() ? "the host closed the channel without a reply"
                               : "the host's reply is not understood: " + data.substr(0, 80);
        return CallResult::kBroken;
    }
    *pReply = *reply;
    return CallResult::kReplied;
}

}  // namespace qzv::ctl
