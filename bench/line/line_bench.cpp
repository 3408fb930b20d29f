// The driver on a line paced by the simulator, against a raw program on a
// second simulator paced the same way, in alternating phases (ABAB):
//   LineControllerToHost/BAUD/SIZE  the simulator's ACL source as fast as
//                                   the line goes; ReadPacket (raw: read()
//                                   of header and payload);
//   LineHostToController/BAUD/SIZE  WritePacket as fast as the line takes
//                                   the bytes, the simulator's Number of
//                                   Completed Packets events read back
//                                   (raw: write(), and a thread reading).
// The driver's port is opened at the BaudInit default and switched to BAUD
// by RunScript with a script of one serial action assembled for the run,
// as the post-reset configuration does it; the raw program sets the rate
// itself. Per pair: rate_ratio (driver packets/s over raw) and cpu_ratio
// (the process's CPU time per packet, driver over raw); medians and ranges
// of both, and the load average; with phases of a second or more, the
// driver's slowest whole second. Raw reads 4096 bytes at a time, as the
// serial driver does. Each pair is followed by a floor phase on the raw
// line: controller to host, the raw program's reads on a thread of their
// own, each packet handed to the measuring thread and waited for there, as
// ReadPacket's caller waits for the dispatch thread; host to controller,
// each packet handed to a thread that writes it, its completion waited for,
// as WritePacket's caller waits (floor_cpu_ratio: the floor's CPU per
// packet over the raw phase's of the same pair; what the driver's cannot go
// below).
//
// Flags besides Google Benchmark's: --line_pairs=N (3), --line_seconds=S
// (1.0, each measured phase).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_link.h"
#include "floor_handoff.h"
#include "init/init.h"
#include "line_setup.h"
#include "pair_stats.h"
#include "pty_peer.h"
#include "transport/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

int g_cPairs = 3;
double g_dSeconds = 1.0;
constexpr auto kWarmUp = std::chrono::milliseconds(200);
constexpr unsigned kBaudInit = 115200;  // the registry's default
constexpr uint16_t kHandle = 1;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Bytes MakeAcl(size_t cbPayload)
{
    Bytes packet = {HCI_PACKET_ACL, kHandle, 0x20, static_cast<uint8_t>(cbPayload & 0xFF),
                    static_cast<uint8_t>(cbPayload >> 8)};
    for (size_t i = 0; i < cbPayload; i++) {
        packet.push_back(static_cast<uint8_t>(i * 7));
    }
    return packet;
}

// The two simulators and the scripts, for the whole run.
struct Rig {
    bench::ScriptRoot root;
    std::unique_ptr<qzv::host::SimProcess> driverSim;
    std::unique_ptr<qzv::host::SimProcess> rawSim;
    std::string error;

    Rig()
    {
        if (root.Path().empty()) {
            error = "cannot make a platform root";
            return;
        }
        driverSim = bench::StartPacedSim(root.Path() + "/driver.ctl", &error);
        if (driverSim) {
            rawSim = bench::StartPacedSim(root.Path() + "/raw.ctl", &error);
        }
    }
    static Rig& Get()
    {
        static Rig rig;
        return rig;
    }
};

// One phase's figures.
struct Phase {
    uint64_t cPackets = 0;
    double dSeconds = 0;
    double dCpuUs = 0;
    double dSlowestSecond = -1;  // packets in the slowest whole second; -1: none
    bool fOk = false;
    double Rate() const { return dSeconds > 0 ? cPackets / dSeconds : 0; }
    double CpuPerPacket() const { return cPackets ? dCpuUs / cPackets : 0; }
};

// Runs step() (one packet; false on failure) through a warm-up and then
// for the measured time.
template <typename Step>
Phase Measure(Step step)
{
    Phase phase;
    const auto warmEnd = Clock::now() + kWarmUp;
    while (Clock::now() < warmEnd) {
        if (!step()) {
            return phase;
        }
    }
    const double dCpu0 = bench::ProcessCpuUs();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(g_dSeconds));
    // A stall that lasts (a line that drops to a slower rate) shows in the
    // slowest whole second even where the mean hides it.
    auto secondEnd = t0 + std::chrono::seconds(1);
    uint64_t cAtSecond = 0;
    while (Clock::now() < end) {
        if (!step()) {
            return phase;
        }
        phase.cPackets++;
        if (Clock::now() >= secondEnd) {
            const double d = static_cast<double>(phase.cPackets - cAtSecond);
            phase.dSlowestSecond = phase.dSlowestSecond < 0 ? d : std::min(phase.dSlowestSecond, d);
            cAtSecond = phase.cPackets;
            secondEnd += std::chrono::seconds(1);
        }
    }
    phase.dSeconds = Seconds(Clock::now() - t0);
    phase.dCpuUs = bench::ProcessCpuUs() - dCpu0;
    phase.fOk = true;
    return phase;
}

void Report(benchmark::State& state, const std::vector<Phase>& driver,
            const std::vector<Phase>& raw, const bench::PairRatios& rate,
            const bench::PairRatios& cpu)
{
    std::vector<double> dr, rr, dc, rc;
    for (const Phase& p : driver) {
        dr.push_back(p.Rate());
        dc.push_back(p.CpuPerPacket());
    }
    for (const Phase& p : raw) {
        rr.push_back(p.Rate());
        rc.push_back(p.CpuPerPacket());
    }
    double dSlowest = -1;
    for (const Phase& p : driver) {
        if (p.dSlowestSecond >= 0 && (dSlowest < 0 || p.dSlowestSecond < dSlowest)) {
            dSlowest = p.dSlowestSecond;
        }
    }
    if (dSlowest >= 0) {
        state.counters["driver_slowest_second_pkts"] = dSlowest;
    }
    state.counters["driver_pkts_per_s"] = bench::Median(dr);
    state.counters["raw_pkts_per_s"] = bench::Median(rr);
    state.counters["driver_cpu_us_per_pkt"] = bench::Median(dc);
    state.counters["raw_cpu_us_per_pkt"] = bench::Median(rc);
    rate.Report(state, "rate_ratio");
    cpu.Report(state, "cpu_ratio");
}

// How often the simulator's paced line has changed rate, from its "line"
// answer; 0 when the answer does not say.
uint64_t PacedRateChanges(const std::string& line)
{
    const std::string key = " paced_rate_changes=";
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size()));
}

// The driver's port at BaudInit, then the script's serial action; false
// with the reason when the simulator does not see the rate. *pcChanges:
// the rate changes the simulator has counted so far.
bool SwitchByScript(qzv::host::SimProcess& sim, unsigned baud, uint64_t* pcChanges,
                    std::string* pError)
{
    const std::u16string script = Rig::Get().root.ScriptFor(baud, pError);
    if (script.empty()) {
        return false;
    }
    if (!RunScript(&g_hci, reinterpret_cast<LPCWSTR>(script.c_str()))) {
        *pError = "RunScript failed";
        return false;
    }
    // One command and its answer at the new rate, so that the count of rate
    // changes starts from it and not from the last case's rate.
    const uint8_t abReadBdAddr[] = {HCI_PACKET_COMMAND, 0x09, 0x10, 0x00};
    uint8_t abReply[64];
    if (!WritePacket(&g_hci, abReadBdAddr, sizeof abReadBdAddr, 2000) ||
        ReadPacket(&g_hci, abReply, sizeof abReply, 2000) == 0) {
        *pError = "no answer to Read BD_ADDR at the script's rate";
        return false;
    }
    const std::string line = sim.Request("line");
    if (line.find("baud=" + std::to_string(baud) + " ") == std::string::npos) {
        *pError = "the simulator's line is not at the script's rate: " + line;
        return false;
    }
    *pcChanges = PacedRateChanges(line);
    return true;
}

// The rate the simulator paces at must have stayed the script's for the
// whole run: a line that fell to another rate (to BaudInit, say: anyone who
// opens the pty's path can set it) without a word from the driver makes
// every figure of the case meaningless, even when it came back.
bool StillAtRate(qzv::host::SimProcess& sim, unsigned baud, uint64_t cChanges, std::string* pError)
{
    const std::string line = sim.Request("line");
    if (line.find("baud=" + std::to_string(baud) + " ") == std::string::npos) {
        *pError = "the line left the script's rate during the run: " + line;
        return false;
    }
    if (PacedRateChanges(line) != cChanges) {
        *pError = "the line changed rate during the run (" +
                  std::to_string(PacedRateChanges(line) - cChanges) + " times): " + line;
        return false;
    }
    return true;
}

// One packet at a time from a reading thread to the measuring thread, both
// blocking at once (the packets of a paced line are too far apart for a
// spin to pay).
class PacketMailbox {
public:
    // The reader's side: a packet, or (fOk false) the news that none came;
    // false when the reader should stop: the mailbox is closed, or it failed.
    bool Put(const uint8_t* p, size_t cb, bool fOk)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_fFull || m_fClosed; });
        if (m_fClosed) {
            return false;
        }
        m_packet.assign(p, p + cb);
        m_fOk = fOk;
        m_fFull = true;
        m_cv.notify_all();
        return fOk;
    }
    // The measuring side: whether a whole packet came.
    bool Take(uint8_t* p)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_fFull; });
        std::memcpy(p, m_packet.data(), m_packet.size());
        m_fFull = false;
        m_cv.notify_all();
        return m_fOk;
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fClosed = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Bytes m_packet = Bytes(1100);
    bool m_fFull = false;
    bool m_fOk = true;
    bool m_fClosed = false;
};

void BM_LineControllerToHost(benchmark::State& state)
{
    const unsigned baud = static_cast<unsigned>(state.range(0));
    const size_t cbPayload = static_cast<size_t>(state.range(1));
    const size_t cbPacket = cbPayload + 5;
    Rig& rig = Rig::Get();
    if (!rig.rawSim) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    bench::DriverLink link(rig.driverSim->PtyPath(), kBaudInit);
    bench::RawLine raw(rig.rawSim->PtyPath(), baud);
    std::string error;
    if (!link.Valid() || !raw.Valid()) {
        state.SkipWithError("cannot open the lines");
        return;
    }
    uint64_t cChanges = 0;
    if (!SwitchByScript(*rig.driverSim, baud, &cChanges, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string source = "acl source " + std::to_string(cbPayload) + " 0 " +
                               std::to_string(kHandle);
    const std::string stop = "acl sink " + std::to_string(kHandle);
    Bytes buffer(1100);

    auto driverPhase = [&] {
        rig.driverSim->Command(source);
        Phase phase = Measure([&] { return ReadPacket(&g_hci, buffer.data(), 1100, 2000) == cbPacket; });
        rig.driverSim->Command(stop);
        while (ReadPacket(&g_hci, buffer.data(), 1100, 100) != 0) {
        }
        return phase;
    };
    // Raw reads as the serial driver does, 4096 bytes at a time; each phase
    // starts on a drained line with a reader of its own.
    auto rawPhase = [&] {
        rig.rawSim->Command(source);
        bench::ChunkReader reader(raw.Fd());
        Phase phase = Measure([&] { return reader.Read(buffer.data(), cbPacket, 2000); });
        rig.rawSim->Command(stop);
        while (bench::ReadSome(raw.Fd(), buffer.data(), buffer.size(), 100) != 0) {
        }
        return phase;
    };
    auto floorPhase = [&] {
        rig.rawSim->Command(source);
        PacketMailbox mailbox;
        std::thread reader([&] {
            Bytes packet(1100);
            bench::ChunkReader chunks(raw.Fd());
            for (;;) {
                // Short time-outs, so that the thread sees the close soon
                // after the source stops.
                const bool fOk = chunks.Read(packet.data(), cbPacket, 200);
                if (!mailbox.Put(packet.data(), cbPacket, fOk)) {
                    return;
                }
            }
        });
        Phase phase = Measure([&] { return mailbox.Take(buffer.data()); });
        mailbox.Close();
        rig.rawSim->Command(stop);
        reader.join();
        while (bench::ReadSome(raw.Fd(), buffer.data(), buffer.size(), 100) != 0) {
        }
        return phase;
    };

    std::vector<Phase> driverPhases, rawPhases;
    bench::PairRatios rate, cpu, floorCpu, driverVsFloorCpu;
    for (auto _ : state) {
        const bool fDriverFirst = bench::DriverFirst(rate.Count());
        Phase first = fDriverFirst ? driverPhase() : rawPhase();
        Phase second = fDriverFirst ? rawPhase() : driverPhase();
        const Phase& d = fDriverFirst ? first : second;
        const Phase& r = fDriverFirst ? second : first;
        if (!d.fOk || !r.fOk) {
            state.SkipWithError(!d.fOk ? "ReadPacket failed" : "raw read failed");
            return;
        }
        driverPhases.push_back(d);
        rawPhases.push_back(r);
        rate.Add(d.Rate() / r.Rate());
        cpu.Add(d.CpuPerPacket() / r.CpuPerPacket());
        const Phase f = floorPhase();
        if (!f.fOk) {
            state.SkipWithError("floor read failed");
            return;
        }
        floorCpu.Add(f.CpuPerPacket() / r.CpuPerPacket());
        driverVsFloorCpu.Add(d.CpuPerPacket() / f.CpuPerPacket());
        state.SetIterationTime(d.dSeconds);
    }
    if (!StillAtRate(*rig.driverSim, baud, cChanges, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, driverPhases, rawPhases, rate, cpu);
    floorCpu.Report(state, "floor_cpu_ratio");
    driverVsFloorCpu.Report(state, "driver_vs_floor_cpu");
}

// Reads the line until stopped: the events that answer the host's packets.
class EventReader {
public:
    template <typename ReadOne>
    explicit EventReader(ReadOne readOne)
        : m_thread([this, readOne] {
              while (!m_fStop.load()) {
                  readOne();
              }
          })
    {
    }
    ~EventReader()
    {
        m_fStop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

// Waits until the simulator has taken every ACL packet sent to it; false
// after 5 s.
bool AwaitSimDrained(qzv::host::SimProcess& sim, uint64_t cTotal)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const auto stats = sim.Stats();
        auto it = stats.find("acl_in");
        if (it != stats.end() && std::stoull(it->second) >= cTotal) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

uint64_t SimAclIn(qzv::host::SimProcess& sim)
{
    const auto stats = sim.Stats();
    auto it = stats.find("acl_in");
    return it == stats.end() ? 0 : std::stoull(it->second);
}

void BM_LineHostToController(benchmark::State& state)
{
    const unsigned baud = static_cast<unsigned>(state.range(0));
    const Bytes packet = MakeAcl(static_cast<size_t>(state.range(1)));
    Rig& rig = Rig::Get();
    if (!rig.rawSim) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    bench::DriverLink link(rig.driverSim->PtyPath(), kBaudInit);
    bench::RawLine raw(rig.rawSim->PtyPath(), baud);
    std::string error;
    if (!link.Valid() || !raw.Valid()) {
        state.SkipWithError("cannot open the lines");
        return;
    }
    uint64_t cChanges = 0;
    if (!SwitchByScript(*rig.driverSim, baud, &cChanges, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    rig.driverSim->Command("acl sink " + std::to_string(kHandle));
    rig.rawSim->Command("acl sink " + std::to_string(kHandle));
    uint64_t cDriverSent = SimAclIn(*rig.driverSim);
    uint64_t cRawSent = SimAclIn(*rig.rawSim);
    std::vector<Phase> driverPhases, rawPhases;
    bench::PairRatios rate, cpu, floorCpu, driverVsFloorCpu;
    {
        EventReader driverEvents([] {
            uint8_t abEvent[259];
            ReadPacket(&g_hci, abEvent, sizeof abEvent, 100);
        });
        EventReader rawEvents([&raw] {
            uint8_t ab[4096];
            bench::ReadSome(raw.Fd(), ab, sizeof ab, 100);
        });
        auto driverPhase = [&] {
            Phase phase = Measure([&] {
                cDriverSent++;
                return WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 5000) != FALSE;
            });
            phase.fOk = phase.fOk && AwaitSimDrained(*rig.driverSim, cDriverSent);
            return phase;
        };
        auto rawPhase = [&] {
            Phase phase = Measure([&] {
                cRawSent++;
                return bench::WriteAll(raw.Fd(), packet.data(), packet.size());
            });
            phase.fOk = phase.fOk && AwaitSimDrained(*rig.rawSim, cRawSent);
            return phase;
        };
        // The raw writes made on a worker thread, each packet handed to it
        // and its completion waited for, both blocking at once.
        auto floorPhase = [&] {
            static const bench::FloorPolicy kBlock = {"futex at once", true, 0};
            bench::FloorHandOff handOff(raw.Fd(), kBlock);
            Phase phase = Measure([&] {
                cRawSent++;
                return handOff.Write(packet.data(), packet.size());
            });
            phase.fOk = phase.fOk && AwaitSimDrained(*rig.rawSim, cRawSent);
            return phase;
        };
        for (auto _ : state) {
            const bool fDriverFirst = bench::DriverFirst(rate.Count());
            Phase first = fDriverFirst ? driverPhase() : rawPhase();
            Phase second = fDriverFirst ? rawPhase() : driverPhase();
            const Phase& d = fDriverFirst ? first : second;
            const Phase& r = fDriverFirst ? second : first;
            if (!d.fOk || !r.fOk) {
                state.SkipWithError(!d.fOk ? "WritePacket failed or the line stalled"
                                           : "raw write failed or the line stalled");
                return;
            }
            driverPhases.push_back(d);
            rawPhases.push_back(r);
            rate.Add(d.Rate() / r.Rate());
            cpu.Add(d.CpuPerPacket() / r.CpuPerPacket());
            const Phase f = floorPhase();
            if (!f.fOk) {
                state.SkipWithError("floor write failed or the line stalled");
                return;
            }
            floorCpu.Add(f.CpuPerPacket() / r.CpuPerPacket());
            driverVsFloorCpu.Add(d.CpuPerPacket() / f.CpuPerPacket());
            state.SetIterationTime(d.dSeconds);
        }
    }
    if (!StillAtRate(*rig.driverSim, baud, cChanges, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, driverPhases, rawPhases, rate, cpu);
    floorCpu.Report(state, "floor_cpu_ratio");
    driverVsFloorCpu.Report(state, "driver_vs_floor_cpu");
}

void Register()
{
    const std::vector<int64_t> bauds = {921600, 3000000, 4000000};
    const std::vector<int64_t> sizes = {27, 251, 1021};
    for (auto* fn : {&BM_LineControllerToHost, &BM_LineHostToController}) {
        const char* name = fn == &BM_LineControllerToHost ? "BM_LineControllerToHost"
                                                          : "BM_LineHostToController";
        benchmark::RegisterBenchmark(name, fn)
            ->ArgsProduct({bauds, sizes})
            ->Iterations(g_cPairs)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

bool ParseFlag(const char* arg, const char* name, double* pValue)
{
    const size_t cb = std::strlen(name);
    if (std::strncmp(arg, name, cb) != 0 || arg[cb] != '=') {
        return false;
    }
    *pValue = std::atof(arg + cb + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; i++) {
        double d = 0;
        if (ParseFlag(argv[i], "--line_pairs", &d) && d >= 1) {
            g_cPairs = static_cast<int>(d);
        } else if (ParseFlag(argv[i], "--line_seconds", &d) && d > 0) {
            g_dSeconds = d;
        } else {
            std::fprintf(stderr, "%s: unknown flag %s (--line_pairs=N, --line_seconds=S)\n",
                         argv[0], argv[i]);
            return 2;
        }
    }
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
