// The campaign. The soak plays host software on qzv-host's H4 endpoint:
// Reset, a connection to a simulated peer, then ACL packets carrying a
// sequence number, which the simulator echoes. A fault is injected through
// the simulator's control socket; the driver's recovery shows in the
// host's "stack: service stop/start" lines, after which the connection is
// made again and the traffic resumes. Packets in flight when the fault
// struck may be lost: they belong to the recovery window.
#include "soak_campaign.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "ce/host/event_log.h"
#include "h4_client.h"
#include "host/lib/hci_packets.h"
#include "host/lib/temp_dir.h"
#include "host_child.h"
#include "sim/control.h"

namespace qzv::soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr milliseconds kBringUpLimit{30000};
constexpr milliseconds kAnswerLimit{10000};
constexpr milliseconds kRestartStartLimit{8000};  // fault to "service stop" (2.5 s pause inside)
constexpr milliseconds kRestartLimit{60000};      // "service stop" to traffic again
constexpr milliseconds kSilenceAfterFault{1000};  // an absorbed fault leaves traffic going
// The host names a stop that the driver's recovery asked for.
const char kStopLine[] = "stack: service stop: the driver's recovery; closing the transport";
const char kOpeningLine[] = "stack: service start: opening the transport";
const char kStartedLine[] = "stack: service start: controller reset and configured";

double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs a program to its end; its exit status, -1 when it did not run.
int RunProgram(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The host's figures once they have settled: a thread that a recovery or
// a power switch started may still be ending, a control connection still
// be closing, and a Create Connection's page mark keeps a timer thread for
// 6 s. A leak stays after the wait.
ProcessStats SettledStats(pid_t pid, const ProcessStats& atRest)
{
    ProcessStats stats = ReadProcessStats(pid);
    const auto deadline = Clock::now() + milliseconds(8000);
    while (atRest.threads > 0 && (stats.threads > atRest.threads || stats.fds > atRest.fds) &&
           Clock::now() < deadline) {
        ::usleep(20000);
        stats = ReadProcessStats(pid);
    }
    return stats;
}

class Campaign {
public:
    Campaign(const SoakOptions& options, SoakResult& result) : m_options(options), m_result(result) {}
    void Run();

private:
    bool StartHost();
    bool Connect() { return Reset() && Link(); }
    bool Reset();  // HCI Reset sent and answered
    bool Link();   // a connection to the peer
    std::optional<Bytes> Await(std::function<bool(const Bytes&)> wanted, milliseconds limit);
    void Take(const Bytes& packet);  // an echoed ACL packet, or anything else
    bool Traffic();
    bool SendNext();
    bool Fault(const std::string& kind);
    bool FallAsleep();  // the controller offered to sleep and the driver agreed
    bool Restarted(const std::string& kind, size_t fromLine, Clock::time_point faultAt, FaultTally& tally);
    void Drain(milliseconds limit);
    void PowerCycles();
    // A progress line when the interval has passed since the last one.
    void Progress();
    // The host's "service start" line from line `from` on, within
    // kRestartLimit; the progress lines go on meanwhile.
    bool WaitForStart(size_t from, size_t* pIndex);
    void Note(const std::string& text) const
    {
        if (m_options.verbose) {
            std::cerr << "qzv-soak: " << text << "\n";
        }
    }

    const SoakOptions& m_options;
    SoakResult& m_result;
    qzv::host::TempDir m_dir{"qzv-soak"};
    std::unique_ptr<HostChild> m_host;
    std::unique_ptr<sim::ControlClient> m_control;
    std::unique_ptr<H4Client> m_client;
    uint16_t m_handle = 0;
    uint64_t m_nextSeq = 0;
    uint64_t m_highestSeen = 0;
    bool m_fSeenAny = false;
    std::set<uint64_t> m_inFlight;      // sent, not echoed yet
    std::set<uint64_t> m_inWindow;      // given up to a recovery window
    std::set<uint64_t> m_received;      // for duplicates (only a recent range is kept)
    size_t m_faultIndex = 0;
    uint64_t m_nextFault = 0;  // packets sent when the next fault is due
    uint64_t m_nextSleep = 0;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_lastProgress = Clock::now();
    std::optional<Clock::time_point> m_cyclesStart;  // set when the power cycles begin
    unsigned m_cyclesTried = 0;
};

bool Campaign::WaitForStart(size_t from, size_t* pIndex)
{
    const auto deadline = Clock::now() + kRestartLimit;
    for (;;) {
        const auto slice = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::seconds(1));
        if (m_host->WaitForLine(kStartedLine, std::chrono::duration_cast<milliseconds>(slice), from, pIndex)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        Progress();
    }
}

void Campaign::Progress()
{
    const Clock::time_point now = Clock::now();
    if (m_options.progressSeconds == 0 || now - m_lastProgress < std::chrono::seconds(m_options.progressSeconds)) {
        return;
    }
    m_lastProgress = now;
    unsigned injected = 0, recovered = 0, absorbed = 0;
    for (const auto& [kind, tally] : m_result.faults) {
        injected += tally.injected;
        recovered += tally.recovered;
        absorbed += tally.absorbed;
    }
    const double elapsed = MsBetween(m_start, now) / 1000;
    // What is left: the traffic at its rate so far (or its time limit),
    // the power cycles at theirs once one is done.
    std::optional<double> left;
    const unsigned cyclesLeft = m_options.powerCycles - std::min(m_cyclesTried, m_options.powerCycles);
    if (!m_cyclesStart) {
        const double traffic = elapsed;
        if (m_options.packets != 0 && m_result.sent != 0) {
            left = traffic * double(m_options.packets - std::min(m_result.sent, m_options.packets)) /
                   double(m_result.sent);
        } else if (m_options.seconds != 0) {
            left = std::max(0.0, m_options.seconds - traffic);
        }
    } else if (m_cyclesTried != 0) {
        left = MsBetween(*m_cyclesStart, now) / 1000 / m_cyclesTried * cyclesLeft;
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "qzv-soak: progress: %llu of %s packets, %u faults (%u recovered, %u absorbed), "
                  "%u sleep cycles, %u of %u power cycles, %.0f s elapsed, %s\n",
                  static_cast<unsigned long long>(m_result.sent),
                  m_options.packets ? std::to_string(m_options.packets).c_str() : "unlimited", injected,
                  recovered, absorbed, m_result.sleepCycles, m_cyclesTried, m_options.powerCycles, elapsed,
                  left ? ("about " + std::to_string(static_cast<long long>(*left + 0.5)) + " s left" +
                          (!m_cyclesStart && cyclesLeft ? " before the power cycles" : ""))
                             .c_str()
                       : "time left unknown yet");
    std::cerr << line << std::flush;
}

bool Campaign::StartHost()
{
    if (!m_dir.Ok()) {
        m_result.setupError = "cannot create a working folder: " + m_dir.Error();
        return false;
    }
    const std::string& dir = m_dir.Path();
    std::vector<std::string> args{"--h4", "unix:" + dir + "/h4.sock", "--ctl", dir + "/ctl",
                                  "--driver-log", dir + "/driver.log", "--event-log",
                                  dir + "/events.celog"};
    if (m_options.writeTimeoutMs != 0) {
        const std::string reg = dir + "/soak.reg";
        FILE* file = std::fopen(reg.c_str(), "w");
        if (file != nullptr) {
            std::fprintf(file,
                         "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1]\n"
                         "\"WriteTimeout\"=dword:%08x\n",
                         m_options.writeTimeoutMs);
            std::fclose(file);
        }
        args.insert(args.end(), {"--reg", reg});
    }
    m_host = std::make_unique<HostChild>(m_options.host, args);
    if (!m_host->Running()) {
        m_result.setupError = "cannot start " + m_options.host;
        return false;
    }
    std::optional<std::string> control = m_host->WaitForLine("sim-control: ", kBringUpLimit);
    if (!control || !m_host->WaitForLine("ready", kBringUpLimit)) {
        m_result.setupError = "the host did not come up";
        for (const std::string& line : m_host->Lines()) {
            m_result.setupError += "\n  " + line;
        }
        return false;
    }
    try {
        m_control = std::make_unique<sim::ControlClient>(*control);
    } catch (const std::exception& e) {
        m_result.setupError = std::string("the simulator's control socket: ") + e.what();
        return false;
    }
    m_client = std::make_unique<H4Client>();
    std::string error;
    if (!m_control->Command("acl echo") || !m_client->Connect(dir + "/h4.sock", &error)) {
        m_result.setupError = "the H4 endpoint or the simulator: " + error;
        return false;
    }
    return true;
}

std::optional<Bytes> Campaign::Await(std::function<bool(const Bytes&)> wanted, milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::optional<Bytes> packet = m_client->Receive(
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!packet) {
            break;
        }
        if (wanted(*packet)) {
            return packet;
        }
        Take(*packet);
    }
    return std::nullopt;
}

bool Campaign::Reset()
{
    auto answered = [](const Bytes& p) {
        auto complete = qzv::host::ParseCommandComplete(p);
        return complete && complete->opcode == 0x0C03;
    };
    return m_client->Send(qzv::host::MakeReset()) && Await(answered, kAnswerLimit).has_value();
}

bool Campaign::Link()
{
    const qzv::host::BdAddr peer{0x00, 0x1A, 0x7D, 0x00, 0x50, 0xAC};
    std::optional<qzv::host::ConnectionComplete> connection;
    if (!m_client->Send(qzv::host::MakeCreateConnection(peer, 1, 0))) {
        return false;
    }
    Await([&](const Bytes& p) { return (connection = qzv::host::ParseConnectionComplete(p)).has_value(); },
          kAnswerLimit);
    if (!connection || connection->status != 0) {
        return false;
    }
    m_handle = connection->handle;
    return true;
}

void Campaign::Take(const Bytes& packet)
{
    std::optional<qzv::host::AclData> acl = qzv::host::ParseAclData(packet);
    if (!acl || acl->payload.size() < 8) {
        return;  // events: completed packets, a disconnection after a reset
    }
    uint64_t seq = 0;
    for (int i = 7; i >= 0; --i) {
        seq = (seq << 8) | acl->payload[static_cast<size_t>(i)];
    }
    ++m_result.received;
    if (!m_received.insert(seq).second) {
        ++m_result.duplicated;
        return;
    }
    if (m_received.size() > 4096) {
        m_received.erase(m_received.begin());
    }
    const bool fInWindow = m_inWindow.erase(seq) != 0;
    m_inFlight.erase(seq);
    if (m_fSeenAny && seq < m_highestSeen && !fInWindow) {
        ++m_result.reordered;
    }
    if (!m_fSeenAny || seq > m_highestSeen) {
        m_highestSeen = seq;
        m_fSeenAny = true;
    }
}

bool Campaign::SendNext()
{
    Bytes payload(m_options.size);
    const uint64_t seq = m_nextSeq++;
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = i < 8 ? static_cast<uint8_t>(seq >> (8 * i)) : static_cast<uint8_t>(seq + i);
    }
    m_inFlight.insert(seq);
    ++m_result.sent;
    return m_client->Send(qzv::host::MakeAclData(m_handle, 2, payload));
}

// Packets in flight when the fault strikes belong to its recovery window.
bool Campaign::Fault(const std::string& kind)
{
    FaultTally& tally = m_result.faults[kind];
    ++tally.injected;
    const size_t fromLine = m_host->LineCount();
    const Clock::time_point at = Clock::now();
    m_inWindow.insert(m_inFlight.begin(), m_inFlight.end());
    bool fSent;
    if (kind == "sleep-byte") {
        // A wake-up acknowledgement the driver never asked for.
        fSent = m_control->Command("sleep-byte 0x33");
    } else if (kind == "silence") {
        // The controller falls asleep, then answers nothing: the driver's
        // next write sends a wake-up that goes unanswered, and the write's
        // time-out starts the recovery. Silence while awake would show
        // nothing: a pseudo-terminal never blocks a write.
        fSent = FallAsleep() && m_control->Command("silence on");
    } else {
        fSent = m_control->Command(kind);
    }
    if (!fSent) {
        m_result.stopReason = "the simulator refused the fault " + kind;
        return false;
    }
    Note("fault " + kind + " after " + std::to_string(m_result.sent) + " packets");
    return Restarted(kind, fromLine, at, tally);
}

bool Campaign::FallAsleep()
{
    const auto deadline = Clock::now() + kAnswerLimit;
    // Echoes still to come would wake the controller again.
    while (!m_inFlight.empty() && Clock::now() < deadline) {
        if (std::optional<Bytes> packet = m_client->Receive(milliseconds(50))) {
            Take(*packet);
        }
    }
    while (Clock::now() < deadline) {
        // The offer fails while the controller has something to send (an
        // echo still under way); the echoes are taken meanwhile.
        std::string answer;
        m_control->Command("sleep-now");
        if (std::optional<Bytes> packet = m_client->Receive(milliseconds(20))) {
            Take(*packet);
        }
        if (m_control->Command("stats", &answer) && answer.find("sleep_state=asleep") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// After a fault: a restart of the transport, or traffic going on without
// one. False when neither came.
bool Campaign::Restarted(const std::string& kind, size_t fromLine, Clock::time_point faultAt, FaultTally& tally)
{
    const auto deadline = faultAt + kRestartStartLimit;
    size_t stopIndex = 0;
    uint64_t receivedBefore = m_result.received;
    while (Clock::now() < deadline) {
        Progress();
        if (m_host->WaitForLine(kStopLine, milliseconds(0), fromLine, &stopIndex)) {
            break;
        }
        // Keep the traffic going: a write into the fault is what reveals it.
        if (m_inFlight.size() < m_options.window &&
            (m_options.packets == 0 || m_result.sent < m_options.packets)) {
            m_inWindow.insert(m_nextSeq);
            SendNext();
        }
        if (std::optional<Bytes> packet = m_client->Receive(milliseconds(50))) {
            Take(*packet);
        }
        if (m_result.received > receivedBefore + m_options.window &&
            Clock::now() - faultAt > kSilenceAfterFault &&
            !m_host->WaitForLine(kStopLine, milliseconds(0), fromLine)) {
            ++tally.absorbed;
            Note("absorbed");
            return true;
        }
    }
    if (!m_host->WaitForLine(kStopLine, milliseconds(0), fromLine, &stopIndex)) {
        ++tally.stuck;
        m_result.stopReason = "no restart and no traffic after a fault (the controller is unreachable)";
        return false;
    }
    // Before the driver opens the link again, which the controller must answer.
    m_control->Command("silence off");
    size_t openingIndex = 0;
    size_t startedIndex = 0;
    if (!WaitForStart(stopIndex, &startedIndex)) {
        m_result.stopReason = "the transport did not start again after a recovery";
        return false;
    }
    if (m_host->WaitForLine(kOpeningLine, milliseconds(0), stopIndex, &openingIndex)) {
        // From the stop to the start the driver pauses 2.5 s; the rest is the close.
        const double ms = MsBetween(m_host->LineAt(stopIndex).at, m_host->LineAt(openingIndex).at);
        m_result.closeMs.push_back(ms > 2500 ? ms - 2500 : 0);
    }
    // Everything sent so far belongs to the window; the old connection is gone.
    m_inWindow.insert(m_inFlight.begin(), m_inFlight.end());
    m_inFlight.clear();
    if (!Connect()) {
        m_result.stopReason = "no connection after a recovery";
        return false;
    }
    m_result.recoveryMs.push_back(MsBetween(faultAt, m_host->LineAt(startedIndex).at));
    m_result.recoveries.push_back(RecoverySample{kind, m_result.sent, m_result.recoveryMs.back()});
    ++tally.recovered;
    Note("recovered in " + std::to_string(static_cast<long>(m_result.recoveryMs.back())) + " ms");
    return true;
}

bool Campaign::Traffic()
{
    const auto end = m_options.seconds ? Clock::now() + std::chrono::seconds(m_options.seconds)
                                       : Clock::time_point::max();
    m_nextFault = m_options.faultEvery;
    m_nextSleep = m_options.sleepEvery;
    while ((m_options.packets == 0 || m_result.sent < m_options.packets) && Clock::now() < end) {
        Progress();
        if (m_options.faultEvery != 0 && m_result.sent >= m_nextFault) {
            m_nextFault = m_result.sent + m_options.faultEvery;
            const std::string& kind = m_options.faults[m_faultIndex++ % m_options.faults.size()];
            if (!Fault(kind)) {
                return false;
            }
        } else if (m_options.sleepEvery != 0 && m_result.sent >= m_nextSleep) {
            m_nextSleep = m_result.sent + m_options.sleepEvery;
            m_control->Command("sleep-now");
            ++m_result.sleepCycles;
        }
        while (m_inFlight.size() < m_options.window &&
               (m_options.packets == 0 || m_result.sent < m_options.packets)) {
            if (!SendNext()) {
                m_result.stopReason = "the H4 endpoint closed";
                return false;
            }
            if ((m_options.faultEvery && m_result.sent >= m_nextFault) ||
                (m_options.sleepEvery && m_result.sent >= m_nextSleep)) {
                break;  // the schedule comes first
            }
        }
        if (m_inFlight.empty()) {
            continue;  // everything came back (the fault's window sent the last ones)
        }
        std::optional<Bytes> packet = m_client->Receive(kAnswerLimit);
        if (!packet) {
            m_result.stopReason = "no echo for 10 s outside any fault (the host believes the "
                                  "controller awake, or the line stalled)";
            return false;
        }
        Take(*packet);
    }
    return true;
}

void Campaign::Drain(milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!m_inFlight.empty() && Clock::now() < deadline) {
        std::optional<Bytes> packet = m_client->Receive(
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!packet) {
            break;
        }
        Take(*packet);
    }
    m_result.lost += m_inFlight.size();
    m_result.lostInRecovery += m_inWindow.size();
}

void Campaign::PowerCycles()
{
    const std::string ctl = CtlProgram(m_options);
    const std::vector<std::string> base{"--ctl", m_dir.Path() + "/ctl", "set"};
    const unsigned warmUp = WarmUpCycles(m_options.powerCycles);
    m_result.warmUpCycles = warmUp;
    const unsigned sampleEvery = CycleSampleEvery(m_options.powerCycles);
    // Settled, as the judgement reads them: a thread that a switch started
    // may still be ending right after it.
    auto sample = [&](unsigned cycle) {
        if (m_options.powerCycles != 0 && (cycle % sampleEvery == 0 || cycle == m_options.powerCycles)) {
            m_result.cycleSamples.push_back(CycleSample{cycle, SettledStats(m_host->Pid(), m_result.atStart)});
        }
    };
    sample(0);
    m_cyclesStart = Clock::now();  // after the first sample's settling, which no cycle repeats
    for (unsigned i = 0; i < m_options.powerCycles; ++i) {
        if (i == warmUp) {
            m_result.afterWarmUp = SettledStats(m_host->Pid(), m_result.atStart);
        }
        const size_t fromLine = m_host->LineCount();
        std::vector<std::string> off = base;
        off.push_back("D4");
        std::vector<std::string> on = base;
        on.push_back("D0");
        // Host software hears of the restart as a Hardware Error and reads
        // it: one left unread would stay queued in the host, a few bytes a
        // cycle counted as its memory.
        auto hardwareError = [](const Bytes& p) {
            auto event = qzv::host::ParseEvent(p);
            return event && event->code == qzv::host::kEvHardwareError;
        };
        const bool fDone = RunProgram(ctl, off) == 0 && RunProgram(ctl, on) == 0 &&
                           WaitForStart(fromLine, nullptr) &&
                           Await(hardwareError, kAnswerLimit);
        ++(fDone ? m_result.powerCycles : m_result.powerFailures);
        m_cyclesTried = i + 1;
        sample(i + 1);
        Progress();
    }
    if (warmUp == m_options.powerCycles) {
        m_result.afterWarmUp = SettledStats(m_host->Pid(), m_result.atStart);  // all warm-up
    }
}

void Campaign::Run()
{
    const auto start = Clock::now();
    if (!StartHost()) {
        return;
    }
    // Once the Reset is answered (the host has taken the H4 client in) and
    // before the connection: its Create Connection starts the page mark's
    // timer thread, which ends 6 s later, and would count as the host's own.
    if (!Reset()) {
        m_result.setupError = "no answer to HCI Reset";
        return;
    }
    m_result.atStart = ReadProcessStats(m_host->Pid());
    m_result.afterWarmUp = m_result.atStart;
    if (!Link()) {
        m_result.setupError = "no connection to the simulated peer";
        return;
    }
    if (Traffic()) {
        Drain(kAnswerLimit);
    } else {
        m_result.lost += m_inFlight.size();
        m_result.lostInRecovery += m_inWindow.size();
    }
    m_result.seconds = MsBetween(start, Clock::now()) / 1000;
    if (m_result.stopReason.empty()) {
        PowerCycles();
    }
    m_result.atEnd = SettledStats(m_host->Pid(), m_result.atStart);
    if (!m_result.stopReason.empty() && m_options.verbose) {
        // What the host said, for the reader of a failed campaign.
        const std::vector<std::string> lines = m_host->Lines();
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
            std::cerr << "qzv-soak: host: " << lines[i] << "\n";
        }
        std::cerr << "qzv-soak: driver log: " << m_dir.Path() << "/driver.log (removed at exit)\n";
    }
    m_result.hostExit = m_host->Stop(milliseconds(30000));
}

}  // namespace

unsigned CycleSampleEvery(unsigned powerCycles)
{
    constexpr unsigned kSamples = 500;
    return std::max(1u, (powerCycles + kSamples - 1) / kSamples);
}

unsigned WarmUpCycles(unsigned powerCycles)
{
    return std::min(powerCycles, std::max(powerCycles / 10, static_cast<unsigned>(ce::kEventLogMemoryLimit)));
}

std::string CtlProgram(const SoakOptions& options)
{
    return (std::filesystem::path(options.host).parent_path() / "qzv-ctl").string();
}

SoakResult RunCampaign(const SoakOptions& options)
{
    SoakResult result;
    Campaign(options, result).Run();
    return result;
}

}  // namespace qzv::soak
