// What a packet costs in counts, not time: the platform calls the driver
// makes by kind, its thread wake-ups and the kernel timers its waits arm,
// the bytes copied out of the serial driver's buffer, the serial driver's
// system calls, and the process's context switches (getrusage) and runs on
// a core (schedstat), each per packet. The line's other end is a child process, so that the counts of
// this process are the driver's threads' and the caller's. Beside the
// driver, the raw program on its own line: one thread reading 4096 bytes at
// a time (as the serial driver reads) or writing each packet.
//   PacketCosts/D/N   D 0 controller to host, 1 host to controller; N the
//                     ACL payload
//   RoundTripCosts    HCI Reset and its Command Complete
// Counts do not depend on the machine's speed the way times do; what can
// move them is whether a wait's spin saw its answer, which is why each is
// also shown on one core (bench/run.sh).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ce/host/serial.h"
#include "ce/host/testing.h"
#include "bench_link.h"
#include "pty_peer.h"
#include "transport/transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPackets = 2000;
constexpr int kWarmUp = 200;

Bytes MakePacket(size_t cbPayload)
{
    Bytes packet = {HCI_PACKET_ACL, 0x01, 0x20, static_cast<uint8_t>(cbPayload & 0xFF),
                    static_cast<uint8_t>(cbPayload >> 8)};
    packet.resize(5 + cbPayload, 0x5A);
    return packet;
}

const char* const kCalls[] = {"ReadFile",    "WriteFile",    "WaitCommEvent", "SetCommMask",
                              "SetEvent",    "WaitForSingleObject", "wait.blocked", "wait.woken",
                              "wait.timer",  "copy.bytes"};
const char* const kSyscalls[] = {"sys.read", "sys.write", "sys.poll", "sys.ioctl", "sys.eventfd"};

// Times this process's threads were put on a core, from each thread's
// schedstat (the third field).
uint64_t CoreRuns()
{
    uint64_t cRuns = 0;
    DIR* pDir = ::opendir("/proc/self/task");
    if (pDir == nullptr) {
        return 0;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + pEntry->d_name + "/schedstat";
        if (FILE* pFile = std::fopen(path.c_str(), "r")) {
            unsigned long long cpu = 0, wait = 0, runs = 0;
            if (std::fscanf(pFile, "%llu %llu %llu", &cpu, &wait, &runs) == 3) {
                cRuns += runs;
            }
            std::fclose(pFile);
        }
    }
    ::closedir(pDir);
    return cRuns;
}

struct Snapshot {
    uint64_t calls[std::size(kCalls)] = {};
    uint64_t syscalls[std::size(kSyscalls)] = {};
    long voluntary = 0;
    long involuntary = 0;
    uint64_t runs = 0;

    static Snapshot Take()
    {
        Snapshot s;
        for (size_t i = 0; i < std::size(kCalls); i++) {
            s.calls[i] = ce::test::CallCount(kCalls[i]);
        }
        for (size_t i = 0; i < std::size(kSyscalls); i++) {
            s.syscalls[i] = ce::test::SerialSyscallCount(kSyscalls[i]);
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        s.voluntary = usage.ru_nvcsw;
        s.involuntary = usage.ru_nivcsw;
        s.runs = CoreRuns();
        return s;
    }
};

std::string CounterName(const char* pszName)
{
    std::string name = pszName;
    for (char& c : name) {
        if (c == '.') {
            c = '_';
        }
    }
    return name;
}

// The counts between two snapshots, per unit (packet or round trip);
// the bytes copied out of the serial driver's buffer as multiples of the
// packet, cbUnit.
void Report(benchmark::State& state, const Snapshot& a, const Snapshot& b, double cUnits,
            double cbUnit, const std::string& prefix)
{
    uint64_t cSyscalls = 0;
    for (size_t i = 0; i < std::size(kCalls); i++) {
        const double d = static_cast<double>(b.calls[i] - a.calls[i]);
        if (std::string(kCalls[i]) == "copy.bytes") {
            state.counters[prefix + "copies"] = d / cbUnit / cUnits;
        } else {
            state.counters[prefix + CounterName(kCalls[i])] = d / cUnits;
        }
    }
    for (size_t i = 0; i < std::size(kSyscalls); i++) {
        const uint64_t c = b.syscalls[i] - a.syscalls[i];
        cSyscalls += c;
        state.counters[prefix + CounterName(kSyscalls[i])] = static_cast<double>(c) / cUnits;
    }
    state.counters[prefix + "serial_syscalls"] = static_cast<double>(cSyscalls) / cUnits;
    state.counters[prefix + "switches_voluntary"] = static_cast<double>(b.voluntary - a.voluntary) / cUnits;
    state.counters[prefix + "switches_involuntary"] =
        static_cast<double>(b.involuntary - a.involuntary) / cUnits;
    state.counters[prefix + "core_runs"] = static_cast<double>(b.runs - a.runs) / cUnits;
}

void ReportRaw(benchmark::State& state, const Snapshot& a, const Snapshot& b, uint64_t cSyscalls,
               double cUnits)
{
    state.counters["raw_syscalls"] = static_cast<double>(cSyscalls) / cUnits;
    state.counters["raw_switches_voluntary"] = static_cast<double>(b.voluntary - a.voluntary) / cUnits;
    state.counters["raw_switches_involuntary"] =
        static_cast<double>(b.involuntary - a.involuntary) / cUnits;
    state.counters["raw_core_runs"] = static_cast<double>(b.runs - a.runs) / cUnits;
}

// Warms up with both sides, then counts kPackets through the driver and
// kPackets through raw; each one() returns false on failure, rawSyscalls()
// the raw side's system calls so far. cbUnit is the bytes of one unit,
// for the copies.
template <class Driver, class Raw, class RawSyscalls>
void MeasureCosts(benchmark::State& state, Driver driverOne, Raw rawOne, double cbUnit,
                  RawSyscalls rawSyscalls)
{
    for (auto _ : state) {
        for (int i = 0; i < kWarmUp; i++) {
            if (!driverOne() || !rawOne()) {
                state.SkipWithError("a packet failed while warming up");
                return;
            }
        }
        const Snapshot a = Snapshot::Take();
        for (int i = 0; i < kPackets; i++) {
            if (!driverOne()) {
                state.SkipWithError("a packet through the driver failed");
                return;
            }
        }
        const Snapshot b = Snapshot::Take();
        const uint64_t cRawBefore = rawSyscalls();
        for (int i = 0; i < kPackets; i++) {
            if (!rawOne()) {
                state.SkipWithError("a raw packet failed");
                return;
            }
        }
        const Snapshot c = Snapshot::Take();
        Report(state, a, b, kPackets, cbUnit, "");
        ReportRaw(state, b, c, rawSyscalls() - cRawBefore, kPackets);
    }
}

// The line's other end in a child process: it writes the block again and
// again (bRole 'f'), reads everything ('d'), or answers each 4-byte
// command with the 7-byte Command Complete ('a'), until killed.
class Peer {
public:
    // Forked before the driver's threads exist; it starts once told to,
    // after the link's open has purged the line (a purge in the middle of
    // the feeder's block would leave the line out of step).
    Peer(int fd, char bRole, const Bytes& block)
    {
        int aFds[2] = {-1, -1};
        if (::pipe(aFds) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(aFds[1]);
            char b = 0;
            if (::read(aFds[0], &b, 1) == 1) {
                Run(fd, bRole, block);
            }
            ::_exit(0);
        }
        ::close(aFds[0]);
        m_start = aFds[1];
    }
    ~Peer()
    {
        if (m_start >= 0) {
            ::close(m_start);
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Valid() const { return m_pid > 0 && m_start >= 0; }
    void Start() { [[maybe_unused]] ssize_t r = ::write(m_start, "g", 1); }

private:
    static void Run(int fd, char bRole, const Bytes& block)
    {
        static const uint8_t abComplete[] = {HCI_PACKET_EVENT, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
        uint8_t ab[65536];
        size_t iNext = 0;  // where the feeder is in its block
        for (;;) {
            if (bRole == 'f') {
                // Never starts the block again part way: the line would
                // be out of step with the framing.
                const ssize_t cb = ::write(fd, block.data() + iNext, block.size() - iNext);
                if (cb > 0) {
                    iNext = (iNext + static_cast<size_t>(cb)) % block.size();
                } else {
                    pollfd pfd{fd, POLLOUT, 0};
                    ::poll(&pfd, 1, -1);
                }
            } else if (bRole == 'd') {
                bench::ReadSome(fd, ab, sizeof ab, 1000);
            } else if (bench::ReadExact(fd, ab, 4, 1000)) {
                bench::WriteAll(fd, abComplete, sizeof abComplete);
            }
        }
    }

    pid_t m_pid = -1;
    int m_start = -1;
};

// The driver's line and the raw program's, each with its other end in a
// child process playing the same role, and the link on the driver's.
struct CostLines {
    bench::PtyPair line;
    bench::PtyPair raw;
    Peer driverPeer;
    Peer rawPeer;
    bench::DriverLink link;

    CostLines(char bRole, const Bytes& block)
        : driverPeer(line.Master(), bRole, block), rawPeer(raw.Master(), bRole, block), link(line.SlavePath())
    {
    }
    // Starts the peers; false (the case skipped) when something did not open.
    bool Start(benchmark::State& state)
    {
        if (!line.Valid() || !raw.Valid() || !driverPeer.Valid() || !rawPeer.Valid() || !link.Valid()) {
            state.SkipWithError("cannot open the lines");
            return false;
        }
        driverPeer.Start();
        rawPeer.Start();
        return true;
    }
};

Bytes Repeated(const Bytes& packet, size_t cTimes)
{
    Bytes block;
    for (size_t i = 0; i < cTimes; i++) {
        block.insert(block.end(), packet.begin(), packet.end());
    }
    return block;
}

void BM_PacketCosts(benchmark::State& state)
{
    const bool fToHost = state.range(0) == 0;
    const Bytes packet = MakePacket(static_cast<size_t>(state.range(1)));
    CostLines lines(fToHost ? 'f' : 'd', Repeated(packet, fToHost ? 64 : 1));
    if (!lines.Start(state)) {
        return;
    }
    const int rawFd = lines.raw.Slave();
    Bytes buffer(packet.size() + 64);
    auto driverOne = [&] {
        if (fToHost) {
            return ReadPacket(&g_hci, buffer.data(), static_cast<DWORD>(buffer.size()), 5000) ==
                   packet.size();
        }
        return WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 5000) != FALSE;
    };
    bench::ChunkReader rawReader(rawFd);
    uint64_t cRawWrites = 0;
    auto rawOne = [&] {
        if (fToHost) {
            return rawReader.Read(buffer.data(), packet.size());
        }
        ++cRawWrites;
        return bench::WriteAll(rawFd, packet.data(), packet.size());
    };
    MeasureCosts(state, driverOne, rawOne, static_cast<double>(packet.size()),
                 [&] { return rawReader.Syscalls() + cRawWrites; });
}
BENCHMARK(BM_PacketCosts)
    ->ArgsProduct({{0, 1}, {27, 251, 1021}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_RoundTripCosts(benchmark::State& state)
{
    static const uint8_t abReset[] = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    CostLines lines('a', {});
    if (!lines.Start(state)) {
        return;
    }
    const int rawFd = lines.raw.Slave();
    uint8_t abAnswer[259];
    auto driverOne = [&] {
        return WritePacket(&g_hci, abReset, sizeof abReset, 5000) &&
               ReadPacket(&g_hci, abAnswer, sizeof abAnswer, 5000) == 7;
    };
    bench::ChunkReader rawReader(rawFd);
    auto rawOne = [&] {
        return bench::WriteAll(rawFd, abReset, sizeof abReset) && rawReader.Read(abAnswer, 7);
    };
    // The answer's 7 bytes, type byte included, are the unit of copies;
    // each raw round trip is one write besides its reads.
    uint64_t cRawTrips = 0;
    auto rawTrip = [&] {
        ++cRawTrips;
        return rawOne();
    };
    MeasureCosts(state, driverOne, rawTrip, 7.0, [&] { return rawReader.Syscalls() + cRawTrips; });
}
BENCHMARK(BM_RoundTripCosts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
