// qzv-btvirt-adapter: one of BlueZ's btvirt virtual controllers (a client
// of its unix socket) offered on a pseudo-terminal as the controller our
// driver expects on its UART: vendor commands (OGF 0x3F) are answered here,
// the Read Local Version answer carries the manufacturer and LMP
// subversion the init scripts are named by, and with --idle-sleep the
// controller's side of the one-byte sleep protocol runs on the line.
// Everything else passes unchanged, each packet to btvirt in one write
// (btvirt 5.66 mis-reads an ACL header that arrives in pieces).
//
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/unique_fd.h"
#include "sim/write_all.h"
#include "tools/cli/cli.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The four one-byte sleep messages run from 0x30 to 0x33 without a gap, which Splitter::Next
// relies on when it tests for the range between the first and the last.
constexpr uint8_t kGoToSleepInd = 0x30, kGoToSleepAck = 0x31, kWakeUpInd = 0x32, kWakeUpAck = 0x33;
constexpr uint16_t kManufacturer = 0x000D;  // the driver accepts no other
constexpr uint16_t kLmpSubversion = 0x1B0F; // names the script qzv48_6.6.15.bts

// Splits an H4 byte stream into packets; sleep bytes between packets come
// out as one-byte "packets" when allowed.
class Splitter {
public:
    // With sleepBytes false, 0x30 to 0x33 get no special treatment and are skipped as bytes that
    // begin no packet.
    explicit Splitter(bool sleepBytes) : m_sleepBytes(sleepBytes) {}
    void Feed(const uint8_t* data, size_t size) { m_buffer.insert(m_buffer.end(), data, data + size); }
    // A whole packet (or sleep byte), nullopt for more; *bad the byte
    // skipped when it begins nothing.
    std::optional<Bytes> Next(int* bad)
    {
        *bad = -1;
        // Nullopt with *bad still -1 means that more input is needed. A skipped byte also gives
        // nullopt, so a caller has to look at *bad first and call again when it is not -1.
        if (m_buffer.empty()) {
            return std::nullopt;
        }
        const uint8_t type = m_buffer[0];
        // The test sits at a packet boundary, so a 0x31 inside a packet's payload is never taken
        // for a sleep byte.
        if (m_sleepBytes && type >= kGoToSleepInd && type <= kWakeUpAck) {
            return Take(1);
        }
        // Header sizes exclude the type byte: 3 for commands (1) and SCO (3), 4 for ACL (2), 2 for
        // events (4). Zero marks a type that begins no packet.
        size_t header = type == 1 || type == 3 ? 3 : type == 2 ? 4 : type == 4 ? 2 : 0;
        if (header == 0) {
            *bad = type;
            // One byte is dropped per call, so after a stray byte the next call tries the byte
            // behind it, until one fits a packet type.
            m_buffer.erase(m_buffer.begin());
            return std::nullopt;
        }
        // The length field is part of the header, so it must not be read before the whole header
        // is in the buffer.
        if (m_buffer.size() < 1 + header) {
            return std::nullopt;
        }
        // ACL has a 16-bit length, low byte first; the others have one byte, at 2 for events and
        // at 3 for commands and SCO. The command 01 03 0C 00 has header 3 and length 0, so 4 bytes
        // are taken; an ACL packet with 05 00 at 3 and 4 takes 1 + 4 + 5 = 10.
        size_t length = type == 2 ? (m_buffer[3] | m_buffer[4] << 8) : type == 4 ? m_buffer[2] : m_buffer[3];
        if (m_buffer.size() < 1 + header + length) {
            return std::nullopt;
        }
        return Take(1 + header + length);
    }
    bool Empty() const { return m_buffer.empty(); }

private:
    // The caller has checked that n bytes are buffered; a smaller buffer would put the iterators
    // past its end.
    Bytes Take(size_t n)
    {
        Bytes packet(m_buffer.begin(), m_buffer.begin() + static_cast<long>(n));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(n));
        return packet;
    }
    bool m_sleepBytes;
    std::deque<uint8_t> m_buffer;
};

// The controller's sleep state as the adapter plays it. An offer leads from kAwake to kPending,
// the host's GoToSleepAck to kAsleep, a packet for the host to kWaking, and the host's WakeUpAck
// back to kAwake. A packet from the host during kPending, or its WakeUpInd in any state, leads
// straight to kAwake.
enum class Sleep { kAwake, kPending, kAsleep, kWaking };

struct Counts {
    unsigned vendorCommands = 0, versionAnswers = 0, sleeps = 0, offersWithdrawn = 0;
    unsigned controllerWakeUps = 0, hostWakeUps = 0, errors = 0;
};

// Relays between the pseudo-terminal master and the btvirt socket on one thread. Run reads both
// sides, a Splitter for each turns the bytes into packets, and FromHost and FromController handle
// them one at a time. Output for the host is collected in m_toHost, which Run alone writes, so the
// handlers never touch the line themselves.
class Adapter {
public:
    Adapter(sim::UniqueFd btvirt, sim::UniqueFd master, Clock::duration idleSleep)
        : m_btvirt(std::move(btvirt)), m_master(std::move(master)), m_idleSleep(idleSleep)
    {
    }
    // Until a signal on signalFd; false when btvirt went away.
    bool Run(int signalFd);
    const Counts& Totals() const { return m_counts; }

private:
    void FromHost(const Bytes& packet);
    void FromController(Bytes packet);
    // Appends without regard to the sleep state, which suits the sleep bytes; packets go through
    // ToHostPacket so that they can be held.
    void ToHost(const Bytes& bytes) { m_toHost.insert(m_toHost.end(), bytes.begin(), bytes.end()); }
    void ToHostPacket(Bytes packet);
    bool WriteController(const Bytes& packet);
    void Error(const std::string& what);
    void Flush();

    sim::UniqueFd m_btvirt;
    sim::UniqueFd m_master;
    Clock::duration m_idleSleep;
    Splitter m_fromHost{true};
    Splitter m_fromController{false};
    Bytes m_toHost;                 // what the line carries next
    std::deque<Bytes> m_heldAsleep; // packets for the host while it may not hear them
    Sleep m_sleep = Sleep::kAwake;
    // Set by whatever the host sends and by packets released to it, but not by sleep bytes sent to
    // it. Starting at construction, it puts the first offer a full idle time after the start.
    Clock::time_point m_lastActivity = Clock::now();
    Counts m_counts;
};

void Adapter::Error(const std::string& what)
{
    ++m_counts.errors;
    std::printf("adapter: error: %s\n", what.c_str());
    std::fflush(stdout);
}

bool Adapter::WriteController(const Bytes& packet)
{
    // One write per packet; a stream socket takes it whole or blocks.
    return sim::SendAll(m_btvirt.Get(), packet.data(), packet.size());
}

// Takes one result of the Splitter, never an empty one. The shortest real packet is an event of 3
// bytes, so a size of 1 identifies a sleep byte.
void Adapter::FromHost(const Bytes& packet)
{
    m_lastActivity = Clock::now();
    if (packet.size() == 1) {
        switch (packet[0]) {
        case kGoToSleepAck:
            // Also after a withdrawn offer: the host believes the controller
            // sleeps, and only agreeing keeps the next offer from being
            // dropped.
            if (m_sleep == Sleep::kPending || m_sleep == Sleep::kAwake) {
                m_sleep = Sleep::kAsleep;
                ++m_counts.sleeps;
            }
            break;
        case kWakeUpInd:
            // The answer is queued before the Flush below, so it reaches the host ahead of the
            // packets that were held.
            ToHost({kWakeUpAck});
            m_sleep = Sleep::kAwake;
            ++m_counts.hostWakeUps;
            break;
        case kWakeUpAck:
            if (m_sleep == Sleep::kWaking) {
                m_sleep = Sleep::kAwake;
            } else {
                Error("a WakeUpAck that answers nothing");
            }
            break;
        default:
            // The Splitter lets single bytes from 0x30 to 0x33 through, so the one value left here
            // is 0x30.
            Error("the host sent GoToSleepInd");
        }
        Flush();  // awake: what waited goes; asleep: it wakes the host
        return;
    }
    // The violation is counted, but the packet is still handled below as if the controller were
    // awake.
    if (m_sleep == Sleep::kAsleep || m_sleep == Sleep::kWaking) {
        Error("a packet while the controller sleeps");
    } else if (m_sleep == Sleep::kPending) {
        m_sleep = Sleep::kAwake;  // the offer is withdrawn
        ++m_counts.offersWithdrawn;
    }
    // The opcode comes low byte first and its top six bits are the OGF. Bytes 01 FC give 0xFC01,
    // and 0xFC01 >> 10 is 0x3F; Reset, 0x0C03, gives 3 and goes on to btvirt.
    const uint16_t opcode = packet[0] == 1 ? static_cast<uint16_t>(packet[1] | packet[2] << 8) : 0;
    if (packet[0] == 1 && (opcode >> 10) == 0x3F) {
        ++m_counts.vendorCommands;
        // A Command Complete event with 4 parameter bytes: one command allowed, the opcode echoed,
        // status 0. Every vendor command thus succeeds, whatever its parameters, and btvirt never
        // sees it.
        ToHostPacket({0x04, 0x0E, 0x04, 0x01, packet[1], packet[2], 0x00});
        return;
    }
    if (!WriteController(packet)) {
        Error("btvirt does not take a packet");
    }
}

void Adapter::FromController(Bytes packet)
{
    // The Command Complete of Read Local Version Information, with its 8
    // return bytes: manufacturer at 11, LMP subversion at 13.
    if (packet.size() >= 15 && packet[0] == 0x04 && packet[1] == 0x0E && packet[4] == 0x01 && packet[5] == 0x10) {
        // Both values go in low byte first: 0D 00 at 11 and 12, 0F 1B at 13 and 14. Overwriting in
        // place leaves the event's length field valid. An answer shorter than 15 bytes passes
        // unchanged.
        packet[11] = kManufacturer & 0xFF;
        packet[12] = kManufacturer >> 8;
        packet[13] = kLmpSubversion & 0xFF;
        packet[14] = kLmpSubversion >> 8;
        ++m_counts.versionAnswers;
    }
    ToHostPacket(std::move(packet));
}

void Adapter::ToHostPacket(Bytes packet)
{
    // Even an awake host's packets pass through the queue, so a new one cannot overtake those
    // already held.
    m_heldAsleep.push_back(std::move(packet));
    Flush();
}

// Packets go out while the host is awake; a sleeping one is woken first.
void Adapter::Flush()
{
    if (m_heldAsleep.empty()) {
        return;
    }
    // Moving to kWaking makes this one WakeUpInd serve for all packets that arrive before the
    // answer. For a packet that comes during an offer the line carries 30 out, 31 in, 32 out, 33
    // in, and then the packet.
    if (m_sleep == Sleep::kAsleep) {
        ToHost({kWakeUpInd});
        m_sleep = Sleep::kWaking;
        ++m_counts.controllerWakeUps;
        return;
    }
    if (m_sleep != Sleep::kAwake) {
        return;  // pending: the host's answer to the offer comes first
    }
    for (const Bytes& p : m_heldAsleep) {
        ToHost(p);
    }
    m_heldAsleep.clear();
    m_lastActivity = Clock::now();
}

bool Adapter::Run(int signalFd)
{
    for (;;) {
        int timeout = -1;
        // An offer needs both directions to be drained, half-received packets included; otherwise
        // it could fall in the middle of traffic.
        const bool idle = m_sleep == Sleep::kAwake && m_toHost.empty() && m_heldAsleep.empty() &&
                          m_fromHost.Empty() && m_fromController.Empty();
        if (m_idleSleep.count() > 0 && idle) {
            // With --idle-sleep 40 and the last activity 25 ms ago, poll waits 15 ms. A deadline
            // already past gives 0, since a negative time-out would wait without limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_lastActivity + m_idleSleep - Clock::now());
            timeout = static_cast<int>(std::max<long>(0, left.count()));
        }
        // POLLOUT is asked for while output waits; an idle line is nearly always writable, and
        // poll would return at once each time.
        pollfd fds[3] = {{signalFd, POLLIN, 0},
                         {m_master.Get(), static_cast<short>(POLLIN | (m_toHost.empty() ? 0 : POLLOUT)), 0},
                         {m_btvirt.Get(), POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
            return false;
        }
        // A stop signal takes precedence over traffic: bytes still in m_toHost are not written.
        if (fds[0].revents & POLLIN) {
            return true;
        }
        // The clock is read again because poll may also return early for input. If that input is a
        // host packet, it is handled just below and withdraws the offer queued here.
        if (timeout >= 0 && idle && Clock::now() >= m_lastActivity + m_idleSleep) {
            ToHost({kGoToSleepInd});
            m_sleep = Sleep::kPending;
        }
        uint8_t chunk[4096];
        if (fds[1].revents & POLLIN) {
            ssize_t n = ::read(m_master.Get(), chunk, sizeof chunk);
            if (n > 0) {
                m_fromHost.Feed(chunk, static_cast<size_t>(n));
                int bad;
                // One read may bring several packets or a part of one. All whole ones are handled
                // now, and the rest stays in the Splitter for the next turn.
                for (;;) {
                    std::optional<Bytes> p = m_fromHost.Next(&bad);
                    if (bad >= 0) {
                        char text[64];
                        std::snprintf(text, sizeof text, "the host sent 0x%02x where a packet begins", bad);
                        Error(text);
                        continue;
                    }
                    if (!p) {
                        break;
                    }
                    FromHost(*p);
                }
            }
        }
        // Hang-up and error are read as well, so that a closed socket shows up as n <= 0 and ends
        // the run instead of waking poll again and again.
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(m_btvirt.Get(), chunk, sizeof chunk);
            if (n <= 0) {
                Error("btvirt closed the connection");
                return false;
            }
            m_fromController.Feed(chunk, static_cast<size_t>(n));
            int bad;
            for (;;) {
                std::optional<Bytes> p = m_fromController.Next(&bad);
                if (bad >= 0) {
                    Error("btvirt sent a byte that begins no packet");
                    continue;
                }
                if (!p) {
                    break;
                }
                FromController(std::move(*p));
            }
        }
        // Tried in the same turn without waiting for POLLOUT, as the master is non-blocking. What
        // the line does not take stays at the front of m_toHost, and the next poll waits for room.
        if (!m_toHost.empty()) {
            ssize_t n = ::write(m_master.Get(), m_toHost.data(), m_toHost.size());
            if (n > 0) {
                m_toHost.erase(m_toHost.begin(), m_toHost.begin() + n);
            }
        }
    }
}

sim::UniqueFd ConnectBtvirt(const std::string& path)
{
    sim::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, which the memcpy below copies too; on Linux,
    // with 108 bytes in sun_path, that allows 107 characters.
    if (!fd || path.size() >= sizeof address.sun_path) {
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// Returns the master and hands the open slave to the caller, who has to keep it for as long as the
// master is used. An empty descriptor reports failure.
sim::UniqueFd OpenPty(std::string* name, sim::UniqueFd* slaveHold)
{
    sim::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char path[128];
    // The slave can be opened only after grantpt and unlockpt, so these come before its name is
    // used.
    if (!master || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
        ::ptsname_r(master.Get(), path, sizeof path) != 0) {
        return {};
    }
    // The held slave keeps the master from hanging up between openers and
    // makes the line raw before the driver opens it.
    slaveHold->Reset(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio;
    if (!*slaveHold || ::tcgetattr(slaveHold->Get(), &tio) != 0) {
        return {};
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(slaveHold->Get(), TCSANOW, &tio);
    ::fcntl(master.Get(), F_SETFL, ::fcntl(master.Get(), F_GETFL) | O_NONBLOCK);
    *name = path;
    return master;
}

const char kName[] = "qzv-btvirt-adapter";

}  // namespace

int main(int argc, char** argv)
{
    std::string socketPath;
    std::string idle;
    qzv::cli::Program program{
        kName,
        {"--socket PATH [--idle-sleep MS]"},
        "Offers the virtual controller that btvirt -s serves on the unix socket PATH (e.g. "
        "/tmp/bt-server-le) on a new pseudo-terminal, printed as \"pty: PATH\" and then \"ready\", "
        "as the controller the qzvhci driver expects: vendor commands answered here, the version "
        "answer with the manufacturer and LMP subversion the init scripts are named by, each packet "
        "to btvirt in one write. On SIGINT or SIGTERM it prints one \"adapter: ...\" line of counts; "
        "lines beginning \"adapter: error\" say the host broke the protocol.",
        {qzv::cli::Text("socket", "PATH", "btvirt's unix socket", &socketPath, "the socket path is empty"),
         qzv::cli::Text("idle-sleep", "MS",
                        "play the controller's side of the one-byte sleep protocol: offer to sleep after "
                        "MS ms of quiet line, wake the host before sending to it",
                        &idle)},
        {},
        {{qzv::cli::kExitOk, "stopped by SIGINT or SIGTERM"},
         {qzv::cli::kExitFailed, "btvirt went away"},
         {qzv::cli::kExitMissing, "the socket cannot be connected or no pseudo-terminal can be made"}},
        "",
        {{"qzv-btvirt-adapter --socket /tmp/bt-server-le", "one LE controller of a running btvirt -s"},
         {"qzv-btvirt-adapter --socket /tmp/bt-server-le --idle-sleep 40", "the same, sleeping when quiet"}},
    };
    std::vector<std::string> operands;
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &operands)) {
        return *done;
    }
    if (!operands.empty()) {
        return qzv::cli::UsageError(program, "unexpected operand \"" + operands[0] + "\"");
    }
    if (socketPath.empty()) {
        return qzv::cli::UsageError(program, "--socket PATH is needed");
    }
    // Zero stands for no sleep protocol offers: Run then polls without a time-out. An explicit 0
    // on the command line is refused below.
    uint64_t idleMs = 0;
    if (!idle.empty()) {
        std::optional<uint64_t> ms = qzv::cli::Number(idle, 3600000);
        if (!ms || *ms == 0) {
            return qzv::cli::UsageError(program, "--idle-sleep takes a number of milliseconds, not \"" + idle + "\"");
        }
        idleMs = *ms;
    }
    sim::UniqueFd btvirt = ConnectBtvirt(socketPath);
    if (!btvirt) {
        return qzv::cli::Fail(program, qzv::cli::kExitMissing,
                              "cannot connect to " + socketPath + ": " + std::strerror(errno));
    }
    std::string ptyName;
    // Lives until main returns, so the slave stays open through the whole of Run.
    sim::UniqueFd slaveHold;
    sim::UniqueFd master = OpenPty(&ptyName, &slaveHold);
    if (!master) {
        return qzv::cli::Fail(program, qzv::cli::kExitMissing,
                              std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking the signals keeps them from ending the process, so that they arrive through
    // signalFd. It is done before "ready" is printed, because whoever waits for that line may send
    // a signal right after it.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    sim::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));

    std::printf("pty: %s\nready\n", ptyName.c_str());
    // Output to a pipe is buffered in full, so without the flush a waiting reader would not see
    // the name or "ready".
    std::fflush(stdout);
    Adapter adapter(std::move(btvirt), std::move(master), std::chrono::milliseconds(static_cast<long>(idleMs)));
    const bool stopped = adapter.Run(signalFd.Get());
    // The counts are printed however Run ended; the exit code alone tells a signal from a lost
    // btvirt.
    const Counts& c = adapter.Totals();
    std::printf("adapter: vendor commands %u, version answers %u, sleeps %u, offers withdrawn %u, "
                "controller wake-ups %u, host wake-ups %u, errors %u\n",
                c.vendorCommands, c.versionAnswers, c.sleeps, c.offersWithdrawn, c.controllerWakeUps,
                c.hostWakeUps, c.errors);
    return stopped ? qzv::cli::kExitOk : qzv::cli::kExitFailed;
}
