// Starting and stopping qzv-sim.
#include "host/lib/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "sim/unique_fd.h"

namespace qzv::host {
namespace {

// Covers the whole wait for both path lines, not each read. The error text in ReadPaths spells out
// the 10 s by hand, so the two change together.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);

// Reads the child's stdout until both paths are known, the child ends or
// the time is up.
bool ReadPaths(int fd, std::string* pty, std::string* control, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string text;
    while (pty->empty() || control->empty()) {
        // Worked out anew on each pass, so a child that keeps printing other lines cannot stretch
        // the limit. The cast drops fractions: with 0.7 ms left the count is 0 and the wait ends
        // here, and poll never gets a negative timeout, which would mean waiting for ever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *error = "qzv-sim did not report its terminal and control socket within 10 s";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        char chunk[256];
        ssize_t got = n > 0 ? ::read(fd, chunk, sizeof chunk) : 0;
        // Only a read that poll announced counts as the end. When poll times out, got is 0 too,
        // but the loop goes round and the deadline check above reports it.
        if (n > 0 && got <= 0) {
            *error = "qzv-sim ended before it was ready";
            return false;
        }
        text.append(chunk, got > 0 ? static_cast<size_t>(got) : 0);
        size_t end;
        // Output may arrive split or joined, so only whole lines are taken and the rest stays in
        // text. After "pty: /dev/pts/3\ncont" the terminal is known and "cont" waits for the next
        // chunk.
        while ((end = text.find('\n')) != std::string::npos) {
            std::string line = text.substr(0, end);
            text.erase(0, end + 1);
            if (line.rfind("pty: ", 0) == 0) {
                *pty = line.substr(5);
            } else if (line.rfind("control: ", 0) == 0) {
                *control = line.substr(9);
            }
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<SimProcess> SimProcess::Start(const std::string& program,
                                              const std::vector<std::string>& extraArgs,
                                              const std::string& controlPath, std::string* error)
{
    // Checked before the fork, because a failed exec in the child would show here only as output
    // that ended early, without the errno.
    if (::access(program.c_str(), X_OK) != 0) {
        *error = "cannot run the simulator " + program + ": " + std::strerror(errno);
        return nullptr;
    }
    std::vector<std::string> args{program, "--pty", "--control", controlPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the exec.
    // Both are built before the fork, as the child must not allocate memory.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    // Both pipe ends close on exec. The copy that dup2 puts on stdout does not inherit the flag,
    // so it is the one the simulator keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    sim::UniqueFd readEnd(fds[0]);
    sim::UniqueFd writeEnd(fds[1]);
    // Taken before the fork for the child to compare with. If the parent died before prctl took
    // effect, no death signal would come; the changed parent id shows it and the child exits.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("cannot start the simulator: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. Its own process group,
        // so a Ctrl-C at the terminal reaches the host alone, which closes
        // the transport before it stops the simulator.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent's copy must be closed, or the read in ReadPaths would never see end of file when
    // the child dies.
    writeEnd.Reset();
    // From here the object owns the child: m_pid is set before anything else can fail, so every
    // early return below also ends and reaps the process.
    std::unique_ptr<SimProcess> process(new SimProcess());
    process->m_pid = pid;
    if (!ReadPaths(readEnd.Get(), &process->m_ptyPath, &process->m_controlPath, error)) {
        return nullptr;  // the destructor stops the child
    }
    try {
        process->m_control = std::make_unique<sim::ControlClient>(process->m_controlPath);
    } catch (const std::system_error& e) {
        *error = "cannot reach the simulator's control socket " + process->m_controlPath + ": " +
                 e.what();
        return nullptr;
    }
    return process;
}

SimProcess::~SimProcess()
{
    m_control.reset();
    // Without a child m_pid is -1, and kill with -1 would signal every process the user may
    // signal.
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status;
    // waitpid gives 0 while the child still runs; its pid (now reaped) or -1 ends the loop. After
    // 5 s SIGKILL follows, and the blocking wait then reaps the child so that no zombie stays.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string SimProcess::Request(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_control) {
        return "error no control channel";
    }
    try {
        return m_control->Request(line);
    } catch (const std::system_error& e) {
        // The broken client is dropped, so later requests get the "no control channel" answer at
        // once instead of using it again.
        m_control.reset();
        return std::string("error control channel broken: ") + e.what();
    }
}

bool SimProcess::Command(const std::string& line, std::string* answer)
{
    std::string reply = Request(line);
    if (answer != nullptr) {
        *answer = reply;
    }
    return reply.rfind("ok", 0) == 0;
}

std::map<std::string, std::string> SimProcess::Stats()
{
    std::map<std::string, std::string> stats;
    std::string answer;
    if (!Command("stats", &answer)) {
        return stats;
    }
    // Command has checked for "ok", so cutting two characters is within the string. "ok a=1 b
    // x=2=3" gives a as "1" and x as "2=3": the first equals sign splits, and b, having none, is
    // skipped.
    std::istringstream words(answer.substr(2));
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            stats[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return stats;
}

}  // namespace qzv::host
