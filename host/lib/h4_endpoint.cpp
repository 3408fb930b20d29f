// The H4 endpoint.
#include "host/lib/h4_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qzv::host {
namespace {

// Room for a burst of ACL data while the peer is slow to read.
constexpr size_t kOutboxLimit = 4u << 20;
// How long a peer's packet may wait for the transport to be open and
// configured: a whole recovery (a close that may wait out a request's
// 15 s time-out, the 2.5 s pause, the bring-up) fits.
constexpr auto kAdmitLimit = std::chrono::seconds(30);
// How long held commands wait for an answer that gives credit back before
// the next goes on regardless: longer than any configuration a Reset brings
// (its answer comes only after it), short of a host giving up.
constexpr auto kCreditLimit = std::chrono::seconds(10);

// Reads errno at the moment of the call, so it has to come before any other call that might change
// it.
std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool SocketAddress(const std::string& path, sockaddr_un* address, std::string* error)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The path must be shorter than the field, since the copy below includes the terminating zero.
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        *error = "the socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket left behind by an ended process is replaced; a live one, or a
// file that is not a socket, is not.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& address, std::string* error)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link at the path is refused below as not being a
    // socket. If lstat fails, nothing is removed and bind has the last word.
    if (::lstat(path.c_str(), &st) != 0) {
        return true;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    sim::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connect that succeeds shows that some process is still listening there.
    if (probe && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        *error = path + " is in use by another process";
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

bool SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    // The existing flags are read first and kept; setting O_NONBLOCK alone would clear the others.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::unique_ptr<H4Endpoint> H4Endpoint::Open(const std::string& spec, Stack& stack, NoteSink notes,
                                             std::string* error)
{
    std::unique_ptr<H4Endpoint> endpoint(new H4Endpoint(stack, std::move(notes)));
    endpoint->m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!endpoint->m_wake) {
        *error = Errno("eventfd");
        return nullptr;
    }
    bool opened;
    if (spec == "pty") {
        opened = endpoint->OpenPty(error);
    } else if (spec.rfind("unix:", 0) == 0) {
        // Cuts off the five characters of "unix:", so "unix:/tmp/h4" gives "/tmp/h4".
        opened = endpoint->OpenUnix(spec.substr(5), error);
    } else {
        *error = "--h4 takes unix:PATH or pty, not \"" + spec + "\"";
        return nullptr;
    }
    if (!opened) {
        return nullptr;
    }
    // The thread starts last because Run uses the descriptors and m_isPty without a lock; they
    // must be in place by then.
    endpoint->m_thread = std::thread(&H4Endpoint::Run, endpoint.get());
    return endpoint;
}

bool H4Endpoint::OpenUnix(const std::string& path, std::string* error)
{
    sockaddr_un address;
    if (!SocketAddress(path, &address, error) || !ClearStaleSocket(path, address, error)) {
        return false;
    }
    // Non-blocking, so that Accept cannot hang when a client gives up between poll and accept4.
    m_listen.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_listen ||
        ::bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = Errno("cannot listen on " + path);
        return false;
    }
    // Only this user may hand packets to the controller.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(m_listen.Get(), 2) != 0) {
        *error = Errno("cannot listen on " + path);
        ::unlink(path.c_str());
        return false;
    }
    // Set only on success: the destructor unlinks this path, and a failed Open must not remove a
    // socket that another process owns.
    m_path = path;
    return true;
}

bool H4Endpoint::OpenPty(std::string* error)
{
    m_peer.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m_peer || ::grantpt(m_peer.Get()) != 0 || ::unlockpt(m_peer.Get()) != 0) {
        *error = Errno("cannot create a pseudo-terminal");
        return false;
    }
    char name[128];
    if (::ptsname_r(m_peer.Get(), name, sizeof name) != 0) {
        *error = Errno("cannot name the pseudo-terminal");
        return false;
    }
    // Held for the life of the endpoint, which also keeps the raw settings made below in force
    // between peers.
    m_slaveHold.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio;
    if (!m_slaveHold || ::tcgetattr(m_slaveHold.Get(), &tio) != 0) {
        *error = Errno(std::string("cannot open ") + name);
        return false;
    }
    // H4 is binary: no line discipline, no echo, no translation.
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slaveHold.Get(), TCSANOW, &tio);
    SetNonBlocking(m_peer.Get());
    m_path = name;
    m_isPty = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = true;  // a pty is always there; what is written waits for a reader
    return true;
}

H4Endpoint::~H4Endpoint()
{
    // The flag must be set before the wake-up. The other way round, Run could consume the signal,
    // still see m_stop false and go back to an endless poll.
    m_stop = true;
    uint64_t one = 1;
    if (::write(m_wake.Get(), &one, sizeof one) < 0) {
        // The eventfd cannot be full; nothing to do.
    }
    if (m_thread.joinable()) {
        // The thread uses the members, so it must end before they are destroyed. This can take as
        // long as a Send that is waiting for the transport.
        m_thread.join();
    }
    if (!m_isPty && !m_path.empty()) {
        ::unlink(m_path.c_str());
    }
}

std::string H4Endpoint::Where() const
{
    return (m_isPty ? "pty:" : "unix:") + m_path;
}

namespace {

// Num_HCI_Command_Packets of a Command Complete or Command Status event;
// -1 for any other packet.
int CommandCredit(const Bytes& packet)
{
    if (packet.size() >= 4 && packet[0] == kEventPacket && packet[1] == kEvCommandComplete) {
        return packet[3];
    }
    if (packet.size() >= 5 && packet[0] == kEventPacket && packet[1] == kEvCommandStatus) {
        return packet[4];
    }
    return -1;
}

}  // namespace

void H4Endpoint::Deliver(const Bytes& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected) {
        return;
    }
    // The credit counts from the moment the peer is given the event, as a
    // controller's does; held commands go on from the endpoint's thread.
    const int credit = CommandCredit(packet);
    if (credit >= 0) {
        m_credit = static_cast<unsigned>(credit);
        m_lastCredit = std::chrono::steady_clock::now();
    }
    if (m_outbox.size() + packet.size() > kOutboxLimit) {
        if (!m_overflowShown) {
            m_overflowShown = true;
            Note("h4: the peer does not read; dropping packets for it");
        }
        return;
    }
    m_overflowShown = false;
    // The endpoint's thread sends the whole outbox once woken: only a
    // packet that finds it empty needs to wake it.
    const bool fWasEmpty = m_outbox.empty();
    m_outbox.insert(m_outbox.end(), packet.begin(), packet.end());
    uint64_t one = 1;
    if (fWasEmpty && ::write(m_wake.Get(), &one, sizeof one) < 0) {
        // Already signalled.
    }
}

void H4Endpoint::TransportRestarted()
{
    // The controller beneath the peer was reset: what it had in flight,
    // and what waits here for credit, is gone with it.
    ForgetCommands("the restart");
    // Hardware_Code is the vendor's; 0 says nothing more than "restarted".
    Deliver(MakeEventPacket(kEvHardwareError, {0x00}));
    Note("h4: the transport was restarted; Hardware Error sent to the client");
}

void H4Endpoint::Run()
{
    pthread_setname_np(pthread_self(), "h4-endpoint");
    while (!m_stop) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = pollfd{m_wake.Get(), POLLIN, 0};
        bool wantOut;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wantOut = !m_outbox.empty();
        }
        if (m_peer) {
            fds[count++] = pollfd{m_peer.Get(), static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0};
        } else if (m_listen) {
            fds[count++] = pollfd{m_listen.Get(), POLLIN, 0};
        }
        if (::poll(fds, count, HoldTimeoutMs()) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Note(Errno("h4: poll"));
            return;
        }
        const bool fWoken = (fds[0].revents & POLLIN) != 0;
        if (fWoken) {
            uint64_t value;
            if (::read(m_wake.Get(), &value, sizeof value) < 0) {
                // Nothing was pending.
            }
        }
        if (!ReleaseHeld()) {
            return;
        }
        // What was delivered goes out at once: the client's end nearly
        // always takes it, and a poll for room first would cost a system
        // call a packet. What it does not take waits for room as before.
        if (fWoken && m_peer && !WritePeer()) {
            DropPeer("h4: the client went away");
            continue;
        }
        if (count < 2 || fds[1].revents == 0) {
            continue;
        }
        if (!m_peer) {
            Accept();
            continue;
        }
        // A pty master reports POLLHUP while no one has the slave open;
        // the held slave prevents that, so a hang-up means a real error.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadPeer()) {
            DropPeer("h4: the client went away");
            continue;
        }
        if ((fds[1].revents & POLLOUT) && !WritePeer()) {
            DropPeer("h4: the client went away");
        }
    }
}

void H4Endpoint::Accept()
{
    sim::UniqueFd client(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
        return;
    }
    m_peer = std::move(client);
    m_framer.Clear();
    ForgetCommands("a new client");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.clear();
    m_connected = true;
    Note("h4: client connected");
}

bool H4Endpoint::ReadPeer()
{
    uint8_t chunk[4096];
    ssize_t got = ::read(m_peer.Get(), chunk, sizeof chunk);
    if (got < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    if (got == 0) {
        return m_isPty;  // a pty gives 0 only transiently
    }
    m_framer.Feed(chunk, static_cast<size_t>(got));
    Bytes packet;
    uint8_t badByte = 0;
    for (;;) {
        H4Framer::Result result = m_framer.Next(&packet, &badByte);
        if (result == H4Framer::Result::kNeedMore) {
            return true;
        }
        if (result == H4Framer::Result::kBadType) {
            char text[96];
            std::snprintf(text, sizeof text, "h4: 0x%02x is not a host packet type", badByte);
            if (!m_isPty) {
                Note(std::string(text) + "; dropping the client");
                return false;
            }
            Note(std::string(text) + "; byte skipped");
            continue;
        }
        if (packet[0] == kCommandPacket ? !Admit(packet) : !SendToStack(packet)) {
            return true;
        }
    }
}

bool H4Endpoint::Admit(const Bytes& packet)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held.empty() || m_credit == 0) {
            m_held.push_back(packet);
            return true;
        }
        // Taken before the send: the answer may be delivered before Send
        // returns.
        --m_credit;
        m_lastCredit = std::chrono::steady_clock::now();
    }
    return SendToStack(packet);
}

bool H4Endpoint::ReleaseHeld()
{
    for (;;) {
        Bytes packet;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_held.empty()) {
                return true;
            }
            if (m_credit == 0) {
                if (std::chrono::steady_clock::now() - m_lastCredit < kCreditLimit) {
                    return true;
                }
                Note("h4: no answer has given command credit back for " +
                     std::to_string(std::chrono::seconds(kCreditLimit).count()) + " s; the next command goes on");
                m_credit = 1;
            }
            --m_credit;
            m_lastCredit = std::chrono::steady_clock::now();
            packet = std::move(m_held.front());
            m_held.pop_front();
        }
        if (!SendToStack(packet)) {
            return false;
        }
    }
}

int H4Endpoint::HoldTimeoutMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held.empty() || m_credit > 0) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_lastCredit + kCreditLimit -
                                                                      std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, left.count()) + 1);
}

bool H4Endpoint::SendToStack(const Bytes& packet)
{
    switch (m_stack.Send(packet, kAdmitLimit)) {
    case Stack::SendResult::kSent: break;
    case Stack::SendResult::kNotReady: Note("h4: the transport is not up; packet dropped"); break;
    case Stack::SendResult::kRefused: Note("h4: the driver refused the packet " + HexBytes(packet, 0, 8)); break;
    case Stack::SendResult::kShutdown: return false;
    }
    return true;
}

void H4Endpoint::ForgetCommands(const char* why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_held.empty()) {
        Note("h4: " + std::to_string(m_held.size()) + " command(s) waiting for credit dropped by " + why);
    }
    m_held.clear();
    m_credit = 1;
}

bool H4Endpoint::WritePeer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_outbox.empty()) {
        uint8_t chunk[4096];
        // A deque is not one contiguous block, so write needs a copy, here of at most 4096 bytes.
        size_t n = std::min(m_outbox.size(), sizeof chunk);
        std::copy(m_outbox.begin(), m_outbox.begin() + static_cast<long>(n), chunk);
        ssize_t put = ::write(m_peer.Get(), chunk, n);
        if (put < 0) {
            // A full peer buffer is not a failure: the rest stays queued until poll reports
            // POLLOUT again.
            return errno == EAGAIN || errno == EINTR;
        }
        // Removes only what was accepted: if 1000 of 4096 bytes went out, the next chunk begins at
        // byte 1000.
        m_outbox.erase(m_outbox.begin(), m_outbox.begin() + put);
    }
    return true;
}

void H4Endpoint::DropPeer(const std::string& why)
{
    Note(why);
    if (m_isPty) {
        return;  // the master stays; the next peer opens the slave again
    }
    m_peer.Reset();
    m_framer.Clear();
    ForgetCommands("the client's leaving");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.clear();
    m_connected = false;
}

// Called from the endpoint's thread and from callers of Deliver, so the sink must cope with both.
// Without a sink the text is discarded.
void H4Endpoint::Note(const std::string& text) const
{
    if (m_notes) {
        m_notes(text);
    }
}

}  // namespace qzv::host
