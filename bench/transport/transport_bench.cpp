// Packets through the transport engine against the same bytes over a raw
// pseudo-terminal, measured side by side in every run:
//   ControllerToHost/N  ACL packets of N payload bytes fed to the line and
//                       taken with ReadPacket (raw: read from the slave 4096
//                       bytes at a time, as the serial driver reads);
//   HostToController/N  WritePacket until the peer has all bytes (raw:
//                       write to the slave);
//                       both beside their floor (a worker thread between
//                       the caller and the line, no driver code), in
//                       triples floor, raw, driver;
//   HostToControllerFloor/N/W  the same writer and reader with each packet
//                       handed to a worker thread that writes it (no driver
//                       code), wait policy W: the least WritePacket's
//                       contract can cost; beside the raw and driver sides.
//   CommandRoundTrip    WritePacket of HCI Reset, ReadPacket of its Command
//                       Complete (raw: the same over the slave), medians.
// Each iteration is one pair, driver and raw in alternating order; the pair
// ratios give ratio_median/min/max, with the load average beside them.
// Counters: driver and raw figures over the whole run, driver_vs_raw of
// those (higher is better for throughput, lower for the round trip), heap
// allocations per packet, and the serial driver's system calls per packet.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "ce/host/serial.h"
#include "bench_link.h"
#include "floor_handoff.h"
#include "pair_stats.h"
#include "pty_peer.h"
#include "transport/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kBatch = 256;  // packets per measured batch

Bytes MakeAcl(size_t cbPayload)
{
    Bytes packet = {HCI_PACKET_ACL, 0x01, 0x20, static_cast<uint8_t>(cbPayload & 0xFF),
                    static_cast<uint8_t>(cbPayload >> 8)};
    for (size_t i = 0; i < cbPayload; i++) {
        packet.push_back(static_cast<uint8_t>(i * 7));
    }
    return packet;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes the packet to the line again and again until stopped.
class Feeder {
public:
    Feeder(int fd, const Bytes& packet) : m_fd(fd)
    {
        for (int i = 0; i < 64; i++) {
            m_block.insert(m_block.end(), packet.begin(), packet.end());
        }
        // A block that is cut short by a slow reader goes on where it
        // stopped: started again, the line would be out of step with the
        // framing.
        m_thread = std::thread([this] {
            size_t iNext = 0;
            while (!m_fStop) {
                const ssize_t cb = ::write(m_fd, m_block.data() + iNext, m_block.size() - iNext);
                if (cb > 0) {
                    iNext = (iNext + static_cast<size_t>(cb)) % m_block.size();
                } else if (cb < 0 && errno != EAGAIN && errno != EINTR) {
                    return;
                } else {
                    pollfd pfd{m_fd, POLLOUT, 0};
                    ::poll(&pfd, 1, 20);
                }
            }
        });
    }
    ~Feeder()
    {
        m_fStop = true;
        m_thread.join();
    }

private:
    int m_fd;
    Bytes m_block;
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

// Reads the line empty, counting bytes, until stopped.
class Drain {
public:
    explicit Drain(int fd) : m_fd(fd)
    {
        m_thread = std::thread([this] {
            uint8_t ab[65536];
            while (!m_fStop) {
                m_cb += bench::ReadSome(m_fd, ab, sizeof ab, 20);
            }
        });
    }
    ~Drain()
    {
        m_fStop = true;
        m_thread.join();
    }
    uint64_t Bytes() const { return m_cb.load(); }
    // Waits until the count reaches the given total; false after 10 s.
    bool WaitFor(uint64_t cbTotal) const
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (m_cb.load() < cbTotal) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

private:
    int m_fd;
    std::atomic<uint64_t> m_cb{0};
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

void ReportRatio(benchmark::State& state, double dDriver, double dRaw, const char* unit)
{
    state.counters[std::string("driver_") + unit] = dDriver;
    state.counters[std::string("raw_") + unit] = dRaw;
    state.counters["driver_vs_raw"] = dRaw > 0 ? dDriver / dRaw : 0;
}

// The serial driver's system calls so far: reads, writes, polls and
// eventfd wake-ups (the benchmark's own peers use the line directly).
uint64_t SerialSyscalls()
{
    uint64_t c = 0;
    for (const char* pszName : {"sys.read", "sys.write", "sys.poll", "sys.eventfd"}) {
        c += ce::test::SerialSyscallCount(pszName);
    }
    return c;
}

void ReportSyscalls(benchmark::State& state, uint64_t cSyscalls, uint64_t cPackets)
{
    state.counters["driver_syscalls_per_packet"] =
        cPackets ? static_cast<double>(cSyscalls) / static_cast<double>(cPackets) : 0;
}

void ReportAllocations(benchmark::State& state, uint64_t cAllocations, uint64_t cPackets)
{
    state.counters["allocs_per_packet"] =
        cPackets ? static_cast<double>(cAllocations) / static_cast<double>(cPackets) : 0;
}

// How each side of the floor's hand-off waits (the last argument of
// BM_HostToControllerFloor).
const bench::FloorPolicy kFloorPolicies[] = {
    {"futex at once", true, 0},
    {"spin 5 us, then futex", true, 5},
    {"spin 50 us, then futex", true, 50},
    {"spin 200 us, then futex", true, 200},
    {"condition variable at once", false, 0},
    {"spin 5 us, then condition variable", false, 5},
    {"spin 50 us, then futex, an empty read after each write", true, 50,
     bench::FloorPolicy::EmptyRead::BeforeCompleting},
    {"spin 50 us, then futex, an empty read after each completion", true, 50,
     bench::FloorPolicy::EmptyRead::AfterCompleting},
};

// The lines of a floor case: the driver's, the raw program's and the
// floor's own, each a pty pair.
struct FloorLines {
    bench::PtyPair line;
    bench::PtyPair raw;
    bench::PtyPair floor;
    bench::DriverLink link{line.SlavePath()};
    bool Valid() const { return line.Valid() && raw.Valid() && floor.Valid() && link.Valid(); }
};

// The floor of the main cases: a spin of 50 us, then a futex (none of it
// with one processor, where the floor blocks at once).
constexpr int kMainFloor = 2;

// One iteration's triple: a floor, a raw and a driver batch, raw always in
// the middle and the other two swapping ends. Each batch returns its
// seconds, or -1 when it failed. Reports ratio_* (driver/raw rate),
// floor_ratio_* (floor/raw) and driver_vs_floor_* (driver/floor) over the
// triples, and the packets per second of each side.
template <class Driver, class Raw, class Floor>
bool RunTriples(benchmark::State& state, Driver driverBatch, Raw rawBatch, Floor floorBatch,
                const char* pszFailure)
{
    double dFloor = 0, dRaw = 0, dDriver = 0;
    uint64_t cPackets = 0;
    bench::PairRatios driverRatios, floorRatios, driverVsFloor;
    for (auto _ : state) {
        const bool fFloorFirst = bench::DriverFirst(driverRatios.Count());
        const double dFirst = fFloorFirst ? floorBatch() : driverBatch();
        const double dR = rawBatch();
        const double dLast = fFloorFirst ? driverBatch() : floorBatch();
        const double dF = fFloorFirst ? dFirst : dLast;
        const double dD = fFloorFirst ? dLast : dFirst;
        if (dF < 0 || dR < 0 || dD < 0) {
            state.SkipWithError(pszFailure);
            return false;
        }
        dFloor += dF;
        dRaw += dR;
        dDriver += dD;
        cPackets += kBatch;
        driverRatios.Add(dR / dD);
        floorRatios.Add(dR / dF);
        driverVsFloor.Add(dF / dD);
        state.SetIterationTime(dD);
    }
    driverRatios.Report(state);
    floorRatios.Report(state, "floor_ratio");
    driverVsFloor.Report(state, "driver_vs_floor");
    ReportRatio(state, cPackets / dDriver, cPackets / dRaw, "packets_per_s");
    state.counters["floor_packets_per_s"] = cPackets / dFloor;
    return true;
}

// Batches of kBatch packets, each a call that returns false on failure;
// seconds, or -1.
template <class One>
double TimedBatch(One one)
{
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; i++) {
        if (!one()) {
            return -1;
        }
    }
    return Seconds(Clock::now() - t0);
}

void BM_ControllerToHost(benchmark::State& state)
{
    const Bytes packet = MakeAcl(static_cast<size_t>(state.range(0)));
    FloorLines lines;
    if (!lines.Valid()) {
        state.SkipWithError("cannot open the lines");
        return;
    }
    Feeder toDriver(lines.line.Master(), packet);
    Feeder toRaw(lines.raw.Master(), packet);
    Feeder toFloor(lines.floor.Master(), packet);
    bench::FloorHandOff handOff(lines.floor.Slave(), kFloorPolicies[kMainFloor]);
    // The raw reader reads as the serial driver does: 4096 bytes at a
    // time, each packet copied out of them.
    bench::ChunkReader rawReader(lines.raw.Slave());
    Bytes buffer(1100);
    uint64_t cPackets = 0, cAllocations = 0, cSyscalls = 0;
    auto driverBatch = [&] {
        const uint64_t cBefore = bench::HeapAllocations();
        const uint64_t cSyscallsBefore = SerialSyscalls();
        const double d = TimedBatch([&] { return ReadPacket(&g_hci, buffer.data(), 1100, 5000) == packet.size(); });
        cAllocations += bench::HeapAllocations() - cBefore;
        cSyscalls += SerialSyscalls() - cSyscallsBefore;
        cPackets += kBatch;
        return d;
    };
    auto rawBatch = [&] { return TimedBatch([&] { return rawReader.Read(buffer.data(), packet.size()); }); };
    auto floorBatch = [&] { return TimedBatch([&] { return handOff.Read(buffer.data(), packet.size()); }); };
    if (RunTriples(state, driverBatch, rawBatch, floorBatch, "a read failed")) {
        ReportAllocations(state, cAllocations, cPackets);
        ReportSyscalls(state, cSyscalls, cPackets);
    }
}
BENCHMARK(BM_ControllerToHost)->Arg(1021)->Arg(251)->Arg(27)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Host to controller in triples, the floor waiting by the given policy.
void RunHostToController(benchmark::State& state, const bench::FloorPolicy& policy)
{
    const Bytes packet = MakeAcl(static_cast<size_t>(state.range(0)));
    FloorLines lines;
    if (!lines.Valid()) {
        state.SkipWithError("cannot open the lines");
        return;
    }
    Drain fromDriver(lines.line.Master());
    Drain fromRaw(lines.raw.Master());
    Drain fromFloor(lines.floor.Master());
    bench::FloorHandOff handOff(lines.floor.Slave(), policy);
    uint64_t cPackets = 0, cAllocations = 0, cSyscalls = 0;
    // A batch until the far end has every byte.
    auto batch = [&](Drain& drain, auto writeOne) -> double {
        const uint64_t cbTotal = drain.Bytes() + kBatch * packet.size();
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            if (!writeOne()) {
                return -1;
            }
        }
        return drain.WaitFor(cbTotal) ? Seconds(Clock::now() - t0) : -1;
    };
    auto driverBatch = [&] {
        const uint64_t cBefore = bench::HeapAllocations();
        const uint64_t cSyscallsBefore = SerialSyscalls();
        const double d = batch(fromDriver, [&] {
            return WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 5000) != FALSE;
        });
        cAllocations += bench::HeapAllocations() - cBefore;
        cSyscalls += SerialSyscalls() - cSyscallsBefore;
        cPackets += kBatch;
        return d;
    };
    auto rawBatch = [&] {
        return batch(fromRaw, [&] { return bench::WriteAll(lines.raw.Slave(), packet.data(), packet.size()); });
    };
    auto floorBatch = [&] { return batch(fromFloor, [&] { return handOff.Write(packet.data(), packet.size()); }); };
    if (RunTriples(state, driverBatch, rawBatch, floorBatch, "the peer did not get every byte")) {
        ReportAllocations(state, cAllocations, cPackets);
        ReportSyscalls(state, cSyscalls, cPackets);
    }
}

void BM_HostToController(benchmark::State& state)
{
    RunHostToController(state, kFloorPolicies[kMainFloor]);
}
BENCHMARK(BM_HostToController)->Arg(1021)->Arg(251)->Arg(27)->UseManualTime()->Unit(benchmark::kMicrosecond);

// HostToController with the floor's other wait policies (the last
// argument, kFloorPolicies), the same counters.
void BM_HostToControllerFloor(benchmark::State& state)
{
    const bench::FloorPolicy& policy = kFloorPolicies[state.range(1)];
    state.SetLabel(policy.pszName);
    RunHostToController(state, policy);
}
BENCHMARK(BM_HostToControllerFloor)
    ->ArgsProduct({{1021, 27}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The round trip's command, and its answer's length.
const uint8_t kHciReset[] = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
constexpr size_t kCompleteLength = 7;

// One HCI Reset and its Command Complete through the driver.
bool DriverRoundTrip(uint8_t* pbAnswer, size_t cbAnswer)
{
    return WritePacket(&g_hci, kHciReset, sizeof kHciReset, 5000) &&
           ReadPacket(&g_hci, pbAnswer, static_cast<DWORD>(cbAnswer), 5000) == kCompleteLength;
}

// The same on a bare line.
bool RawRoundTrip(int fd, uint8_t* pbAnswer)
{
    return bench::WriteAll(fd, kHciReset, sizeof kHciReset) &&
           bench::ReadExact(fd, pbAnswer, kCompleteLength);
}

// The controller's side of the round trip: each HCI Reset gets its Command
// Complete.
class Answerer {
public:
    explicit Answerer(int fd) : m_fd(fd)
    {
        m_thread = std::thread([this] {
            static const uint8_t abComplete[] = {HCI_PACKET_EVENT, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
            uint8_t abCommand[4];
            while (!m_fStop) {
                if (bench::ReadExact(m_fd, abCommand, sizeof abCommand, 20)) {
                    bench::WriteAll(m_fd, abComplete, sizeof abComplete);
                }
            }
        });
    }
    ~Answerer()
    {
        m_fStop = true;
        m_thread.join();
    }

private:
    int m_fd;
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

void BM_CommandRoundTrip(benchmark::State& state)
{
    bench::PtyPair line;
    bench::PtyPair raw;
    bench::DriverLink link(line.SlavePath());
    if (!line.Valid() || !raw.Valid() || !link.Valid()) {
        state.SkipWithError("cannot open the lines");
        return;
    }
    Answerer driverPeer(line.Master());
    Answerer rawPeer(raw.Master());
    std::vector<double> driverUs, rawUs;
    driverUs.reserve(1 << 20);
    rawUs.reserve(1 << 20);
    uint8_t abAnswer[259];
    uint64_t cAllocations = 0;
    // One round trip each way is too short to time alone: pairs are
    // blocks of kRoundTrips, compared by their medians.
    constexpr size_t kRoundTrips = 64;
    bench::PairRatios ratios;
    std::vector<double> blockDriver, blockRaw;
    auto driverTrip = [&]() -> double {
        const uint64_t cBefore = bench::HeapAllocations();
        const auto t0 = Clock::now();
        if (!DriverRoundTrip(abAnswer, sizeof abAnswer)) {
            return -1;
        }
        const double d = Seconds(Clock::now() - t0);
        cAllocations += bench::HeapAllocations() - cBefore;
        return d;
    };
    auto rawTrip = [&]() -> double {
        const auto t0 = Clock::now();
        if (!RawRoundTrip(raw.Slave(), abAnswer)) {
            return -1;
        }
        return Seconds(Clock::now() - t0);
    };
    for (auto _ : state) {
        const bool fDriverFirst = bench::DriverFirst(ratios.Count());
        const double dFirst = fDriverFirst ? driverTrip() : rawTrip();
        const double dSecond = fDriverFirst ? rawTrip() : driverTrip();
        const double dD = fDriverFirst ? dFirst : dSecond;
        const double dR = fDriverFirst ? dSecond : dFirst;
        if (dD < 0 || dR < 0) {
            state.SkipWithError(dD < 0 ? "round trip through the driver failed"
                                       : "raw round trip failed");
            return;
        }
        driverUs.push_back(dD * 1e6);
        rawUs.push_back(dR * 1e6);
        blockDriver.push_back(dD);
        blockRaw.push_back(dR);
        if (blockDriver.size() == kRoundTrips) {
            ratios.Add(bench::Median(blockDriver) / bench::Median(blockRaw));
            blockDriver.clear();
            blockRaw.clear();
        }
        state.SetIterationTime(dD);
    }
    ratios.Report(state);
    const double dDriver = bench::Median(driverUs);
    const double dRaw = bench::Median(rawUs);
    ReportRatio(state, dDriver, dRaw, "median_us");
    ReportAllocations(state, cAllocations, 2 * driverUs.size());
}
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The round trip's floor: the command handed to a worker thread that writes
// it, then the answer read by that worker and handed back, each hand-off
// waited for by policy (the last argument), against raw and the driver in
// the same iterations (floor and driver swap ends around raw). Pairs are
// blocks of round trips compared by their medians, as above: ratio_* is
// floor/raw, driver_ratio_* driver/raw, each "x times raw's time".
void BM_CommandRoundTripFloor(benchmark::State& state)
{
    const bench::FloorPolicy& policy = kFloorPolicies[state.range(0)];
    state.SetLabel(policy.pszName);
    FloorLines lines;
    if (!lines.Valid()) {
        state.SkipWithError("cannot open the lines");
        return;
    }
    Answerer driverPeer(lines.line.Master());
    Answerer rawPeer(lines.raw.Master());
    Answerer floorPeer(lines.floor.Master());
    bench::FloorHandOff handOff(lines.floor.Slave(), policy);
    uint8_t abAnswer[259];
    constexpr size_t kRoundTrips = 64;
    auto timed = [](auto trip) -> double {
        const auto t0 = Clock::now();
        return trip() ? Seconds(Clock::now() - t0) : -1;
    };
    auto driverTrip = [&] { return DriverRoundTrip(abAnswer, sizeof abAnswer); };
    auto rawTrip = [&] { return RawRoundTrip(lines.raw.Slave(), abAnswer); };
    auto floorTrip = [&] {
        return handOff.Write(kHciReset, sizeof kHciReset) && handOff.Read(abAnswer, kCompleteLength);
    };
    bench::PairRatios floorRatios, driverRatios, driverVsFloor;
    std::vector<double> blockFloor, blockRaw, blockDriver;
    for (auto _ : state) {
        const bool fFloorFirst = bench::DriverFirst(blockRaw.size());
        const double dFirst = fFloorFirst ? timed(floorTrip) : timed(driverTrip);
        const double dR = timed(rawTrip);
        const double dLast = fFloorFirst ? timed(driverTrip) : timed(floorTrip);
        const double dF = fFloorFirst ? dFirst : dLast;
        const double dD = fFloorFirst ? dLast : dFirst;
        if (dF < 0 || dR < 0 || dD < 0) {
            state.SkipWithError("a round trip failed");
            return;
        }
        blockFloor.push_back(dF);
        blockRaw.push_back(dR);
        blockDriver.push_back(dD);
        if (blockRaw.size() == kRoundTrips) {
            floorRatios.Add(bench::Median(blockFloor) / bench::Median(blockRaw));
            driverRatios.Add(bench::Median(blockDriver) / bench::Median(blockRaw));
            driverVsFloor.Add(bench::Median(blockDriver) / bench::Median(blockFloor));
            blockFloor.clear();
            blockRaw.clear();
            blockDriver.clear();
        }
        state.SetIterationTime(dF);
    }
    floorRatios.Report(state);
    driverRatios.Report(state, "driver_ratio");
    driverVsFloor.Report(state, "driver_vs_floor");
}
BENCHMARK(BM_CommandRoundTripFloor)->Arg(0)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
