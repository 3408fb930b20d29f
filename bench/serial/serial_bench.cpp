// The serial driver against the bare pseudo-terminal, side by side in each
// run:
// - BM_ByteReads: a byte per ReadFile, as the transport's dispatch thread
//   reads, served from the receive buffer, against read() of one byte.
//   Counters raw_ns and port_ns per byte.
// - BM_EmptyReads: a ReadFile that finds nothing, as the dispatch thread's
//   read after each request, against read() of an empty line. Counters
//   raw_ns and port_ns per read.
// - BM_EchoRoundTrip: a byte from the device, seen by a thread waiting in
//   WaitCommEvent, read and written back, against poll/read/write on the
//   bare line. Counters raw_us and port_us per round trip.
// - BM_MaskWakeRoundTrip: SetCommMask ending another thread's
//   WaitCommEvent, which answers through an eventfd, against the same
//   hand-off through two eventfds. Counters raw_us and port_us.
// Each has port_vs_raw, the ratio of the two.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

    int Master() const { return m_master; }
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

// raw_<unit>, port_<unit> (per call, in microseconds or nanoseconds) and
// port_vs_raw.
void SetCounters(benchmark::State& state, Clock::duration rawTime, Clock::duration portTime,
                 uint64_t cCalls, bool fNanoseconds = false)
{
    const double scale = fNanoseconds ? 1e9 : 1e6;
    const auto per = [&](Clock::duration d) {
        return std::chrono::duration<double>(d).count() * scale / double(cCalls ? cCalls : 1);
    };
    const std::string unit = fNanoseconds ? "_ns" : "_us";
    state.counters["raw" + unit] = per(rawTime);
    state.counters["port" + unit] = per(portTime);
    state.counters["port_vs_raw"] = per(portTime) / per(rawTime);
}

// Opens a port on a line with the transport's time-outs and event mask.
HANDLE OpenPort(const char16_t* pszName, const std::string& name, const std::string& path)
{
    ce::SetSerialPortPath(name, path);
    const HANDLE hPort =
        CreateFileW(pszName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hPort != INVALID_HANDLE_VALUE) {
        COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 0, 1, 100};
        SetCommTimeouts(hPort, &timeouts);
        SetCommMask(hPort, EV_RXCHAR);
        DWORD dwMask = 0;
        WaitCommEvent(hPort, &dwMask, nullptr);  // takes the wake-up of the mask just set
    }
    return hPort;
}

// n one-byte reads of the bare line, then n ReadFile calls of one byte on
// the port; the time of each side is added to *pRaw and *pPort.
void TimeByteReads(int fd, HANDLE hPort, size_t n, Clock::duration* pRaw, Clock::duration* pPort)
{
    char c = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        benchmark::DoNotOptimize(::read(fd, &c, 1));
    }
    const auto t1 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        DWORD cb = 0;
        benchmark::DoNotOptimize(ReadFile(hPort, &c, 1, &cb, nullptr));
    }
    *pRaw += t1 - t0;
    *pPort += Clock::now() - t1;
}

void BM_ByteReads(benchmark::State& state)
{
    PtyPair raw;
    PtyPair line;
    MakeRaw(raw.Slave());
    const HANDLE hPort = OpenPort(u"COM5:", "COM5:", line.Path());
    if (hPort == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open the port");
        return;
    }
    const std::string block(kBlock, 'x');
    Clock::duration rawTime{}, portTime{};
    uint64_t cBytes = 0;

    for (auto _ : state) {
        state.PauseTiming();
        raw.Feed(block);
        line.Feed(block);
        state.ResumeTiming();
        TimeByteReads(raw.Slave(), hPort, kBlock, &rawTime, &portTime);
        cBytes += kBlock;
    }
    CloseHandle(hPort);
    ce::ClearSerialPorts();

    SetCounters(state, rawTime, portTime, cBytes, true);
    state.SetBytesProcessed(static_cast<int64_t>(2 * cBytes));
}
BENCHMARK(BM_ByteReads);

void BM_EmptyReads(benchmark::State& state)
{
    PtyPair raw;
    PtyPair line;
    MakeRaw(raw.Slave());
    const HANDLE hPort = OpenPort(u"COM5:", "COM5:", line.Path());
    if (hPort == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open the port");
        return;
    }
    constexpr size_t kReads = 256;
    Clock::duration rawTime{}, portTime{};
    uint64_t cReads = 0;
    for (auto _ : state) {
        TimeByteReads(raw.Slave(), hPort, kReads, &rawTime, &portTime);
        cReads += kReads;
    }
    CloseHandle(hPort);
    ce::ClearSerialPorts();
    SetCounters(state, rawTime, portTime, cReads, true);
}
BENCHMARK(BM_EmptyReads);

// Blocks until one byte (or 8 for an eventfd) can be read from fd.
void ReadOne(int fd, size_t cb = 1)
{
    uint64_t value = 0;
    while (::read(fd, &value, cb) != static_cast<ssize_t>(cb)) {
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
}

void BM_EchoRoundTrip(benchmark::State& state)
{
    PtyPair raw;
    PtyPair line;
    MakeRaw(raw.Slave());
    MakeRaw(raw.Master());
    MakeRaw(line.Master());
    const HANDLE hPort = OpenPort(u"COM6:", "COM6:", line.Path());
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (hPort == INVALID_HANDLE_VALUE || stopFd < 0) {
        state.SkipWithError("cannot open the port");
        return;
    }
    std::thread rawEcho([&] {
        for (;;) {
            struct pollfd fds[2] = {{raw.Slave(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents != 0) {
                return;
            }
            char c;
            if (::read(raw.Slave(), &c, 1) == 1) {
                benchmark::DoNotOptimize(::write(raw.Slave(), &c, 1));
            }
        }
    });
    std::thread portEcho([&] {
        DWORD dwMask = 0;
        while (WaitCommEvent(hPort, &dwMask, nullptr)) {
            char c;
            DWORD cb = 0;
            if (ReadFile(hPort, &c, 1, &cb, nullptr) && cb == 1) {
                WriteFile(hPort, &c, 1, &cb, nullptr);
            }
        }
    });

    Clock::duration rawTime{}, portTime{};
    uint64_t cTrips = 0;
    const char c = 'e';
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(::write(raw.Master(), &c, 1));
        ReadOne(raw.Master());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(::write(line.Master(), &c, 1));
        ReadOne(line.Master());
        const auto t2 = Clock::now();
        rawTime += t1 - t0;
        portTime += t2 - t1;
        ++cTrips;
    }
    const uint64_t one = 1;
    benchmark::DoNotOptimize(::write(stopFd, &one, sizeof one));
    CloseHandle(hPort);  // ends the port's echo thread in its wait
    rawEcho.join();
    portEcho.join();
    ::close(stopFd);
    ce::ClearSerialPorts();
    SetCounters(state, rawTime, portTime, cTrips);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

void BM_MaskWakeRoundTrip(benchmark::State& state)
{
    PtyPair line;
    const HANDLE hPort = OpenPort(u"COM7:", "COM7:", line.Path());
    const int requestFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int answerFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hPort == INVALID_HANDLE_VALUE || requestFd < 0 || answerFd < 0) {
        state.SkipWithError("cannot open the port");
        return;
    }
    std::atomic<bool> fStop{false};
    const uint64_t one = 1;
    std::thread rawWaiter([&] {
        for (;;) {
            ReadOne(requestFd, sizeof(uint64_t));
            if (fStop.load()) {
                return;
            }
            benchmark::DoNotOptimize(::write(answerFd, &one, sizeof one));
        }
    });
    std::thread portWaiter([&] {
        DWORD dwMask = 0;
        while (WaitCommEvent(hPort, &dwMask, nullptr)) {
            benchmark::DoNotOptimize(::write(answerFd, &one, sizeof one));
        }
    });

    Clock::duration rawTime{}, portTime{};
    uint64_t cTrips = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(::write(requestFd, &one, sizeof one));
        ReadOne(answerFd, sizeof(uint64_t));
        const auto t1 = Clock::now();
        SetCommMask(hPort, EV_RXCHAR);
        ReadOne(answerFd, sizeof(uint64_t));
        const auto t2 = Clock::now();
        rawTime += t1 - t0;
        portTime += t2 - t1;
        ++cTrips;
    }
    fStop.store(true);
    benchmark::DoNotOptimize(::write(requestFd, &one, sizeof one));
    CloseHandle(hPort);
    rawWaiter.join();
    portWaiter.join();
    ::close(requestFd);
    ::close(answerFd);
    ce::ClearSerialPorts();
    SetCounters(state, rawTime, portTime, cTrips);
}
BENCHMARK(BM_MaskWakeRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
