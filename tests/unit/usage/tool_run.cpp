// Running a program with its output captured through two pipes.
#include "tool_run.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with posix_spawn, its stdout and stderr each led into a pipe, and collects both
// texts and the exit status. RunTool closes its own write ends first, lets Drain read to the end
// of both pipes, and only then waits for the process.
extern char** environ;

namespace {

class Pipe {
public:
    // O_CLOEXEC keeps the pipe ends themselves out of the program; the copies that dup2 makes on 1
    // and 2 stay open.
    Pipe() { m_ok = ::pipe2(m_fds, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool Ok() const { return m_ok; }
    int Read() const { return m_fds[0]; }
    int Write() const { return m_fds[1]; }
    void CloseRead() { Close(&m_fds[0]); }
    void CloseWrite() { Close(&m_fds[1]); }

private:
    static void Close(int* pFd)
    {
        if (*pFd >= 0) {
            ::close(*pFd);
            *pFd = -1;
        }
    }
    int m_fds[2] = {-1, -1};
    bool m_ok = false;
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// Reads both pipes until the program has closed them.
void Drain(Pipe* pOut, Pipe* pErr, ToolResult* pResult)
{
    // Both pipes are watched at once: reading one to its end first could block for good while the
    // program waits for room in the other.
    std::array<pollfd, 2> fds = {pollfd{pOut->Read(), POLLIN, 0}, pollfd{pErr->Read(), POLLIN, 0}};
    std::string* texts[2] = {&pResult->out, &pResult->err};
    int open = 2;
    while (open > 0 && ::poll(fds.data(), fds.size(), -1) >= 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                // poll skips a negative descriptor, so a finished pipe is no longer watched; the
                // Pipe object still closes it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args)
{
    ToolResult result;
    Pipe out;
    Pipe err;
    SpawnActions actions;
    if (!out.Ok() || !err.Ok()) {
        return result;
    }
    ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.Get(), out.Write(), 1);
    ::posix_spawn_file_actions_adddup2(actions.Get(), err.Write(), 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The program is taken as a path; PATH is not searched.
    if (::posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), environ) != 0) {
        return result;
    }
    // While the parent holds a write end, read never reports the end of the pipe and Drain would
    // not return.
    out.CloseWrite();
    err.CloseWrite();
    Drain(&out, &err, &result);
    int status = 0;
    pid_t waited;
    // waitpid is repeated when a signal interrupts it; the status is used only if it belongs to
    // this process and the process exited normally.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}
