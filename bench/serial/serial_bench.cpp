// Reading a byte per call, as the transport's dispatch thread does: through
// a port (served from its receive buffer) against read() of one byte on
// the same kind of pseudo-terminal, measured side by side in each run.
// Counters: raw_ns and port_ns per byte, and port_vs_raw, their ratio.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <windows.h>

#include "ce/host/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 1024;  // well within what a tty buffers for reading

class PtyPair {
public:
    PtyPair()
    {
        char szName[128] = {};
        if (::openpty(&m_master, &m_slave, szName, nullptr, nullptr) == 0) {
            m_path = szName;
        }
    }
    ~PtyPair()
    {
        ::close(m_master);
        ::close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Writes a block and waits (for at most a second) until all of it can
    // be read at the slave.
    void Feed(const std::string& block) const
    {
        if (::write(m_master, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        int cb = 0;
        while (::ioctl(m_slave, FIONREAD, &cb) == 0 && cb < static_cast<int>(block.size()) &&
               Clock::now() < deadline) {
            std::this_thread::yield();
        }
    }

    int Slave() const { return m_slave; }
    const std::string& Path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// The raw side: the slave in raw non-blocking mode, as the port sets it.
void MakeRaw(int fd)
{
    struct termios t = {};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void BM_ByteReads(benchmark::State& state)
{
    PtyPair raw;
    PtyPair line;
    MakeRaw(raw.Slave());
    ce::SetSerialPortPath("COM5:", line.Path());
    const HANDLE hPort = CreateFileW(u"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (hPort == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open the port");
        return;
    }
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 0, 1, 100};
    SetCommTimeouts(hPort, &timeouts);
    const std::string block(kBlock, 'x');
    Clock::duration rawTime{}, portTime{};
    uint64_t cBytes = 0;

    for (auto _ : state) {
        state.PauseTiming();
        raw.Feed(block);
        line.Feed(block);
        state.ResumeTiming();

        const auto t0 = Clock::now();
        for (size_t i = 0; i < kBlock; ++i) {
            char c;
            benchmark::DoNotOptimize(::read(raw.Slave(), &c, 1));
        }
        const auto t1 = Clock::now();
        for (size_t i = 0; i < kBlock; ++i) {
            char c;
            DWORD cb = 0;
            benchmark::DoNotOptimize(ReadFile(hPort, &c, 1, &cb, nullptr));
        }
        const auto t2 = Clock::now();
        rawTime += t1 - t0;
        portTime += t2 - t1;
        cBytes += kBlock;
    }
    CloseHandle(hPort);
    ce::ClearSerialPorts();

    const auto ns = [&](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / double(cBytes ? cBytes : 1);
    };
    state.counters["raw_ns"] = ns(rawTime);
    state.counters["port_ns"] = ns(portTime);
    state.counters["port_vs_raw"] = ns(portTime) / ns(rawTime);
    state.SetBytesProcessed(static_cast<int64_t>(2 * cBytes));
}
BENCHMARK(BM_ByteReads);

}  // namespace

BENCHMARK_MAIN();
