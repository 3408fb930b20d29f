/*
 * Connects to a unix stream socket, sends packets and turns the incoming byte stream back into
 * whole packets. Receive feeds what it reads to the parser, whose callback queues packets in
 * m_packets, and hands them out oldest first. Connect must succeed before the other two are used.
 */
#include "h4_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/write_all.h"

namespace qzv::soak {

bool H4Client::Connect(const std::string& path, std::string* pError)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave a byte for its NUL, which the memcpy below copies too.
    if (path.size() >= sizeof address.sun_path) {
        *pError = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_fd || ::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *pError = "cannot connect to " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool H4Client::Send(const sim::Bytes& packet)
{
    return sim::SendAll(m_fd.Get(), packet.data(), packet.size());
}

std::optional<sim::Bytes> H4Client::Receive(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A packet left from an earlier read is returned at once, even with a limit of zero.
    while (m_packets.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd pfd{m_fd.Get(), POLLIN, 0};
        // A time-out or an interrupted poll goes round again, where the fixed deadline decides.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        uint8_t buffer[8192];
        const ssize_t cb = ::read(m_fd.Get(), buffer, sizeof buffer);
        if (cb <= 0) {
            if (cb < 0 && errno == EINTR) {
                continue;
            }
            return std::nullopt;  // the host closed the endpoint
        }
        // One read may bring several packets or part of one; the parser is a member so that it can
        // carry a partial packet into the next read. Items of other kinds are dropped.
        m_parser.Feed(buffer, static_cast<size_t>(cb), [this](sim::H4Item&& item) {
            if (item.kind == sim::H4Item::kPacket) {
                m_packets.push_back(std::move(item.bytes));
            }
        });
    }
    sim::Bytes packet = std::move(m_packets.front());
    m_packets.pop_front();
    return packet;
}

}  // namespace qzv::soak
