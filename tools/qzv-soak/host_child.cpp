/*
 * Forks a program with its standard output on a pipe, which a reader thread splits into
 * timestamped lines. The mutex guards the lines and the end flag, and the condition variable wakes
 * waiters when either changes. Stop reaps the child first and then joins the reader, which
 * finishes when the pipe reports its end.
 */
#include "host_child.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qzv::soak {

HostChild::HostChild(const std::string& program, const std::vector<std::string>& args)
{
    int fds[2];
    // Close-on-exec drops both original pipe ends in the new program; the dup2 copy on standard
    // output stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // Built before the fork, since a child forked from a threaded process should not allocate. The
    // pointers borrow from program and args.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (m_pid < 0) {
        ::close(fds[0]);
        return;
    }
    m_reader = std::thread(&HostChild::ReadLines, this, fds[0]);
}

HostChild::~HostChild()
{
    Stop(std::chrono::seconds(10));
}

void HostChild::ReadLines(int fd)
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t cb = ::read(fd, buffer, sizeof buffer);
        if (cb < 0 && errno == EINTR) {
            continue;
        }
        if (cb <= 0) {
            break;
        }
        partial.append(buffer, static_cast<size_t>(cb));
        size_t end;
        // One read can hold several lines or a piece of one: "ab\ncd" stores "ab" and keeps "cd"
        // for the next read.
        while ((end = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back({partial.substr(0, end), Clock::now()});
            partial.erase(0, end + 1);
            m_changed.notify_all();
        }
    }
    ::close(fd);
    // Set under the lock, so a waiter cannot miss it between its check and its sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fEnded = true;
    m_changed.notify_all();
}

std::optional<std::string> HostChild::WaitForLine(const std::string& prefix,
                                                  std::chrono::milliseconds limit, size_t from,
                                                  size_t* pIndex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<std::string> found;
    // The predicate runs before any waiting, so a zero limit just searches the lines already
    // stored. Once the output has ended, a missing line returns nothing without using up the
    // limit.
    m_changed.wait_for(lock, limit, [&] {
        for (size_t i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].text.rfind(prefix, 0) == 0) {
                found = m_lines[i].text.substr(prefix.size());
                if (pIndex != nullptr) {
                    *pIndex = i;
                }
                return true;
            }
        }
        return m_fEnded;
    });
    return found;
}

size_t HostChild::LineCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

std::vector<std::string> HostChild::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    for (const Line& line : m_lines) {
        lines.push_back(line.text);
    }
    return lines;
}

HostChild::Line HostChild::LineAt(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.at(index);
}

int HostChild::Stop(std::chrono::milliseconds limit)
{
    // A later call, such as the destructor's, skips this block and returns the stored status.
    if (m_pid > 0) {
        ::kill(m_pid, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            ::usleep(10000);
        }
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_status = -1;
        } else {
            // Death by a signal gives -1, as a forced kill does.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        m_pid = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    return m_status;
}

}  // namespace qzv::soak
