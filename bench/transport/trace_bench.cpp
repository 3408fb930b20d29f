// Where a packet's time goes, with the driver built with QZV_HANDOFF_TRACE
// (transport/handoff_trace.h): the means of the hand-off's spans in
// microseconds, beside raw's time.
//   HostToControllerTrace/N  batches of WritePacket of N-byte packets, then
//                            the same writes to a bare line
//   CommandRoundTripTrace    an HCI Reset round trip through the driver,
//                            then one on a bare line, in turn
// Without the option this file is empty.
#ifdef QZV_HANDOFF_TRACE
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_link.h"
#include "pty_peer.h"
#include "transport/handoff.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Indexed by trace point, so the names must stay in the order of the TRACE_ constants; a point
// without a name would leave a null pointer here.
const char* const kTraceNames[TRACE_POINTS] = {
    "us_caller_turnaround", "us_caller_post", "us_post_to_serve", "us_take_copy",
    "us_write", "us_complete", "us_empty_read", "us_write_to_caller_done",
    "us_reader_post", "us_write_to_line_data", "us_line_to_delivered", "us_reader_sees_packet"};

void ReportTrace(benchmark::State& state, std::initializer_list<int> points)
{
    for (int i : points) {
        // The sum is divided by the count and then by 1000 to give microseconds: 512000 over a
        // count of 256 is 2000, shown as 2.0. A point with no count shows 0 rather than dividing
        // by zero.
        state.counters[kTraceNames[i]] =
            g_allTraceCount[i] ? double(g_allTraceSum[i]) / double(g_allTraceCount[i]) / 1000.0 : 0;
    }
}

// The far end of a line: reads everything (fAnswer false), or answers each
// HCI Reset with its Command Complete.
class FarEnd {
public:
    // The thread starts inside the constructor, so m_fStop must stay declared before m_thread to
    // be initialised when the loop first reads it.
    FarEnd(int fd, bool fAnswer)
        : m_thread([this, fd, fAnswer] {
              // An HCI event: code 0x0E, 4 parameter bytes, one command allowed, opcode 0x0C03 low
              // byte first, status 0.
              static const uint8_t abComplete[] = {HCI_PACKET_EVENT, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
              uint8_t ab[4096];
              // The flag is looked at between reads only; their 20 ms limit is what lets the
              // destructor's join return soon on a silent line.
              while (!m_fStop) {
                  if (!fAnswer) {
                      bench::ReadSome(fd, ab, sizeof ab, 20);
                  } else if (bench::ReadExact(fd, ab, 4, 20)) {
                      bench::WriteAll(fd, abComplete, sizeof abComplete);
                  }
              }
          })
    {
    }
    ~FarEnd()
    {
        m_fStop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

void BM_HostToControllerTrace(benchmark::State& state)
{
    bench::PtyPair line;
    bench::PtyPair raw;
    bench::DriverLink link(line.SlavePath());
    // Declared after the lines and the link, the far ends are destroyed first, so their threads
    // have ended before the pairs close the descriptors.
    FarEnd fromDriver(line.Master(), false);
    FarEnd fromRaw(raw.Master(), false);
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5A);
    packet[0] = HCI_PACKET_ACL;
    // The ACL length field counts what follows the 5 header bytes, low byte first: a 1021-byte
    // packet carries 1016, 0x03F8, stored as 0xF8, 0x03.
    packet[3] = static_cast<uint8_t>((packet.size() - 5) & 0xFF);
    packet[4] = static_cast<uint8_t>((packet.size() - 5) >> 8);
    constexpr int kBatch = 256;
    // Comes after the link's open, so that the means cover the packets of this run and nothing
    // recorded earlier.
    TraceReset();
    Clock::duration driver{}, bare{};
    uint64_t cPackets = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 5000);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            bench::WriteAll(raw.Slave(), packet.data(), packet.size());
        }
        const auto t2 = Clock::now();
        driver += t1 - t0;
        bare += t2 - t1;
        cPackets += kBatch;
        // Only the driver's half counts as the iteration's time, and it is for a whole batch of
        // 256; the counters below are per packet.
        state.SetIterationTime(Seconds(t1 - t0));
    }
    ReportTrace(state, {TRACE_CALLER_POSTING, TRACE_CALLER_POSTED, TRACE_SERVING, TRACE_TAKEN,
                        TRACE_WRITTEN, TRACE_COMPLETED, TRACE_READ_EMPTY, TRACE_CALLER_DONE});
    state.counters["us_driver_per_packet"] = Seconds(driver) * 1e6 / double(cPackets);
    state.counters["us_raw_per_packet"] = Seconds(bare) * 1e6 / double(cPackets);
}
BENCHMARK(BM_HostToControllerTrace)->Arg(27)->Arg(1021)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CommandRoundTripTrace(benchmark::State& state)
{
    static const uint8_t abReset[] = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    bench::PtyPair line;
    bench::PtyPair raw;
    bench::DriverLink link(line.SlavePath());
    FarEnd driverPeer(line.Master(), true);
    FarEnd rawPeer(raw.Master(), true);
    uint8_t abAnswer[259];
    TraceReset();
    Clock::duration driver{}, bare{};
    uint64_t cTrips = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The answer must be exactly 7 bytes: the type byte, two header bytes and four parameters.
        if (!WritePacket(&g_hci, abReset, sizeof abReset, 5000) ||
            ReadPacket(&g_hci, abAnswer, sizeof abAnswer, 5000) != 7) {
            state.SkipWithError("round trip through the driver failed");
            return;
        }
        const auto t1 = Clock::now();
        // The bare trip follows in the same iteration, so both means come from equal numbers of
        // trips under much the same machine load.
        bench::WriteAll(raw.Slave(), abReset, sizeof abReset);
        bench::ReadExact(raw.Slave(), abAnswer, 7);
        const auto t2 = Clock::now();
        driver += t1 - t0;
        bare += t2 - t1;
        cTrips++;
        state.SetIterationTime(Seconds(t1 - t0));
    }
    ReportTrace(state, {TRACE_CALLER_POSTED, TRACE_SERVING, TRACE_TAKEN, TRACE_WRITTEN,
                        TRACE_CALLER_DONE, TRACE_READER_POSTED, TRACE_LINE_WOKE, TRACE_DELIVERED,
                        TRACE_READER_DONE});
    state.counters["us_driver_per_trip"] = Seconds(driver) * 1e6 / double(cTrips);
    state.counters["us_raw_per_trip"] = Seconds(bare) * 1e6 / double(cTrips);
}
BENCHMARK(BM_CommandRoundTripTrace)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
