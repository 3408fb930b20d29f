// CPU the transport uses over 5 s without traffic, against a thread that
// blocks in poll on a raw pseudo-terminal for the same time. The dispatch
// thread must block in its wait for data, not poll.
#include <sys/resource.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_link.h"
#include "pair_stats.h"
#include "pty_peer.h"

namespace {

double ProcessCpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

constexpr auto kIdle = std::chrono::seconds(5);

void BM_IdleCpu(benchmark::State& state)
{
    for (auto _ : state) {
        double dDriverMs = 0;
        {
            bench::PtyPair line;
            bench::DriverLink link(line.SlavePath());
            if (!link.Valid()) {
                state.SkipWithError("cannot open the line");
                return;
            }
            // Let the open's own work settle before measuring.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double dStart = ProcessCpuMs();
            std::this_thread::sleep_for(kIdle);
            dDriverMs = ProcessCpuMs() - dStart;
        }
        double dRawMs = 0;
        {
            bench::PtyPair raw;
            std::thread reader([&] {
                pollfd pfd{raw.Slave(), POLLIN, 0};
                ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kIdle).count()) + 300);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double dStart = ProcessCpuMs();
            std::this_thread::sleep_for(kIdle);
            dRawMs = ProcessCpuMs() - dStart;
            reader.join();
        }
        state.counters["driver_cpu_ms"] = dDriverMs;
        state.counters["raw_cpu_ms"] = dRawMs;
        state.counters["driver_minus_raw_ms"] = dDriverMs - dRawMs;
        state.counters["load1"] = bench::LoadAverage();
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
