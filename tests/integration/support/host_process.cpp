// Running qzv-host from a test.
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>

// Starts qzv-host with its stdout on a pipe and its stderr in a file, and gathers stdout into
// lines on a reader thread. The waiting methods sleep on one condition variable, which the reader
// notifies after every chunk and at the end of the output; m_lines and m_ended are shared under
// m_mutex. m_pid is above zero only while a child is left to reap, so Signal, Wait and the
// destructor leave an already reaped process number alone.
extern char** environ;

namespace hosttest {

// readlink adds no terminator, so the text is built from the returned length. The cut keeps the
// last slash: "/b/t/run" gives "/b/t/" plus name. If the link can't be read, path is empty, rfind
// gives npos, npos + 1 wraps to 0 and the bare name comes back.
std::string ProgramPath(const std::string& name)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// Process number and object address in the file name keep hosts that share a workDir, at the same
// time, from writing over each other's stderr.
HostProcess::HostProcess(const std::vector<std::string>& args, const std::string& workDir)
    : m_stderrPath(workDir + "/qzv-host.stderr." + std::to_string(::getpid()) + "." +
                   std::to_string(reinterpret_cast<uintptr_t>(this)))
{
    int out[2];
    // Close-on-exec keeps both pipe ends out of spawned programs. Another host that inherited the
    // write end would hold this pipe open after its own host had gone. The copy that dup2 makes on
    // stdout doesn't carry the flag, so the child keeps that one.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // No reader thread will run to set this, so it is set here; otherwise a wait for a line
        // would last its whole limit.
        m_ended = true;
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{ProgramPath("qzv-host")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must be complete before this loop and stay
    // unchanged until the spawn returns.
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        // After a failed spawn the content of m_pid is unspecified, and a stray positive number
        // would later be signalled.
        m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now; left open, it would keep read from ever reporting
    // the end. After a failed spawn no writer remains, so the reader finishes at once and sets
    // m_ended.
    m_reader = std::thread(&HostProcess::ReadOutput, this, out[0]);
}

HostProcess::~HostProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // The kill comes before this join, since the reader returns only when the pipe's write end is
    // closed, and a running host holds it.
    if (m_reader.joinable()) {
        m_reader.join();
    }
    ::unlink(m_stderrPath.c_str());
}

void HostProcess::ReadOutput(int fd)
{
    std::string partial;
    char chunk[512];
    ssize_t got;
    // An interrupted read enters the body with got at -1, where the loop over the bytes does
    // nothing, and then reads again. The lock is taken after the read, so waiting callers aren't
    // shut out while the host is silent.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                m_lines.push_back(partial);
                partial.clear();
            } else {
                partial += chunk[i];
            }
        }
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Text after the last newline counts as a line too, so the last words of a host that died
    // mid-line aren't lost.
    if (!partial.empty()) {
        m_lines.push_back(partial);
    }
    m_ended = true;
    m_changed.notify_all();
}

std::optional<std::string> HostProcess::WaitForLine(const std::string& prefix, std::chrono::seconds limit)
{
    size_t from = 0;
    return WaitForLine(prefix, &from, limit);
}

std::optional<std::string> HostProcess::WaitForLine(const std::string& prefix, size_t* pNext,
                                                    std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<std::string> found;
    // The condition is tested before the first sleep, so a line that is already there is found at
    // once. Lines are searched before m_ended is looked at, so one that arrived with the end still
    // counts. When nothing matches, *pNext stays as it was.
    m_changed.wait_for(lock, limit, [&] {
        for (size_t i = *pNext; i < m_lines.size(); ++i) {
            if (m_lines[i].rfind(prefix, 0) == 0) {
                found = m_lines[i];
                *pNext = i + 1;
                return true;
            }
        }
        return m_ended;
    });
    return found;
}

std::optional<std::string> HostProcess::Value(const std::string& prefix, std::chrono::seconds limit)
{
    size_t from = 0;
    return Value(prefix, &from, limit);
}

std::optional<std::string> HostProcess::Value(const std::string& prefix, size_t* pNext,
                                              std::chrono::seconds limit)
{
    std::optional<std::string> line = WaitForLine(prefix, pNext, limit);
    if (!line) {
        return std::nullopt;
    }
    return line->substr(prefix.size());
}

void HostProcess::Signal(int signal)
{
    if (m_pid > 0) {
        ::kill(m_pid, signal);
    }
}

int HostProcess::Wait(std::chrono::seconds limit)
{
    if (m_pid <= 0) {
        return -1;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, limit, [this] { return m_ended; });
    }
    // The output ends when the host has exited (or closed stdout just
    // before); the wait below is then short, else the host is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    pid_t done;
    // Polls about every 20 ms, because the reader may already have sent its last notification. A
    // host still running after limit gets up to 5 seconds more here before it is killed.
    while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (done != m_pid) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> HostProcess::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::string HostProcess::Stderr() const
{
    std::ifstream in(m_stderrPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string HostProcess::Output() const
{
    std::string out = "--- stdout\n";
    for (const std::string& line : Lines()) {
        out += line + "\n";
    }
    return out + "--- stderr\n" + Stderr();
}

}  // namespace hosttest
