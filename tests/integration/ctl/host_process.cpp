// Starting and stopping qzv-host, and reading its output.
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Runs qzv-host as a child process and collects its stdout line by line. Start spawns it and hands
// the pipe's read end to a thread in ReadLoop, which fills m_lines under m_mutex and signals
// m_changed. The waiting methods search those lines from a position the caller keeps. Stop ends
// the child first and joins the thread after, because the thread finishes at the pipe's end of
// file.
extern char** environ;

bool HostProcess::Start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& errPath)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the host; the dup2 copy at descriptor 1 does not
    // carry the flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int result =
        ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; left open, it would keep ReadLoop from ever seeing
    // end of file, and Stop would hang in join.
    if (result != 0) {
        ::close(fds[0]);
        m_pid = -1;
        return false;
    }
    m_reader = std::thread(&HostProcess::ReadLoop, this, fds[0]);
    return true;
}

int HostProcess::Stop()
{
    int status = -1;
    // Skipped after a failed Start or an earlier Stop, which then returns -1.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // The host closes the transport on SIGTERM; one that does not end
        // in this time is stuck, and must not outlive the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            // Serves as a pause of at most 20 ms between polls; new output may cut it short.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    return status;
}

HostProcess::~HostProcess()
{
    Stop();
}

void HostProcess::ReadLoop(int fd)
{
    std::string partial;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        partial.append(buffer, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(m_mutex);
        // A read can end inside a line: "ctl: a\nrea" then "dy\n" gives "ctl: a" and "ready".
        for (size_t newline; (newline = partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(partial.substr(0, newline));
            partial.erase(0, newline + 1);
        }
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!partial.empty()) {
        m_lines.push_back(partial);
    }
    m_ended = true;
    m_changed.notify_all();
}

// A hit moves *pNext past its line, so the next search starts there; a failure leaves it
// unchanged.
std::optional<std::string> HostProcess::WaitForLine(const std::string& text, size_t* pNext,
                                                    std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (size_t i = *pNext; i < m_lines.size(); i++) {
            if (m_lines[i].find(text) != std::string::npos) {
                *pNext = i + 1;
                return m_lines[i];
            }
        }
        // Checked after the search, so the last lines of an ended host are still found.
        if (m_ended ||
            m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> HostProcess::WaitForValue(const std::string& prefix, size_t* pNext)
{
    std::optional<std::string> line = WaitForLine(prefix, pNext);
    // WaitForLine matches anywhere in a line, but a value counts only when the prefix starts it.
    if (!line || line->rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    return line->substr(prefix.size());
}

std::vector<std::string> HostProcess::Lines() const
{
    // Returns a copy, as the reader thread may still be appending.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}
