// Child processes of the harness.
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace harness {
namespace {

// Read end first, then write end. Close-on-exec keeps a started program from inheriting the
// parent's ends; the copies dup2 makes in Start lack the flag and survive.
std::pair<sim::UniqueFd, sim::UniqueFd> Pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {sim::UniqueFd(fds[0]), sim::UniqueFd(fds[1])};
}

// Never negative, as poll would take a negative time-out as no limit.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// A descriptor of -1 leaves that stream as the parent's. The child leads its own process group,
// set on both sides of the fork so that it holds whichever runs first. Exit code 126 means that
// redirection or the folder change failed, 127 that the program could not be run; execv does not
// search PATH.
pid_t Start(const std::vector<std::string>& argv, const std::string& cwd, int fdIn, int fdOut,
            int fdErr = -1)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        if ((fdIn >= 0 && ::dup2(fdIn, STDIN_FILENO) < 0) || (fdOut >= 0 && ::dup2(fdOut, STDOUT_FILENO) < 0) ||
            (fdErr >= 0 && ::dup2(fdErr, STDERR_FILENO) < 0) ||
            (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// Its status once it has ended by the deadline, else nothing.
std::optional<int> Reap(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Tested after waitpid, so a child that has already ended is reaped even when the deadline
        // has passed.
        if (done < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        // No wait with a time-out for a child: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// The child's error output stays the harness's own. The child's pipe ends remain local here: its
// output reads as ended only once no process holds the write end.
Child::Child(const std::vector<std::string>& argv, const std::string& cwd)
{
    auto [inRead, inWrite] = Pipe();
    auto [outRead, outWrite] = Pipe();
    m_pid = Start(argv, cwd, inRead.Get(), outWrite.Get());
    m_in = std::move(inWrite);
    m_out = std::move(outRead);
}

Child::~Child()
{
    if (m_pid > 0) {
        Kill();
    }
}

// Needs a positive m_pid. The negated pid signals the whole process group, so descendants still in
// it end too; the wait then reaps the child, and -1 stops the destructor from doing this again.
void Child::Kill()
{
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// A read may bring several lines or part of one, so the rest waits in m_pending: "ab\r\ncd"
// returns "ab" and keeps "cd".
std::optional<std::string> Child::ReadLine(Clock::time_point deadline)
{
    for (;;) {
        size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        pollfd pfd{m_out.Get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, RemainingMs(deadline));
        if (ready == 0) {
            // Tells a time-out from the end of output, as both return nothing. A partial line
            // stays pending for the next call.
            m_timedOut = true;
            return std::nullopt;
        }
        char chunk[4096];
        // A failed poll also yields -1, so an interruption of either call is retried; the deadline
        // is absolute and does not move.
        ssize_t n = ready > 0 ? ::read(m_out.Get(), chunk, sizeof chunk) : -1;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A last line without a newline is returned once, and the next call reports the end.
            if (m_pending.empty()) {
                return std::nullopt;
            }
            std::string line;
            line.swap(m_pending);
            return line;
        }
        m_pending.append(chunk, static_cast<size_t>(n));
    }
}

void Child::WriteLine(const std::string& line)
{
    std::string out = line + "\n";
    // A child that has gone is noticed by its output ending.
    (void)!::write(m_in.Get(), out.data(), out.size());
}

int Child::Wait(Clock::time_point deadline)
{
    std::optional<int> status = Reap(m_pid, deadline);
    // A child still running at the deadline is killed, and -1 stands for that, which no exit
    // status can equal.
    if (!status) {
        Kill();
        return -1;
    }
    m_pid = -1;
    return *status;
}

int RunBounded(const std::vector<std::string>& argv, std::chrono::seconds timeout, Output output)
{
    sim::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // Both output streams go to the same place: nowhere, or the harness's error output, which
    // keeps its standard output free of them. Input is at its end from the start.
    int fdOut = output == Output::kDiscard ? null.Get() : STDERR_FILENO;
    pid_t pid = Start(argv, {}, null.Get(), fdOut, fdOut);
    std::optional<int> status = Reap(pid, Clock::now() + timeout);
    if (!status) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return *status;
}

}  // namespace harness
