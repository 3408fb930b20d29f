// qzv-host run as a program by a test: stdout read line by line on a
// thread of its own (so a test waits for "ready" or any other line with a
// limit, never a sleep), stderr kept in a file. Killed with SIGKILL if the
// test leaves without waiting for it; its simulator then ends too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hosttest {

// Built programs, beside the test executable.
std::string ProgramPath(const std::string& name);

class HostProcess {
public:
    HostProcess(const std::vector<std::string>& args, const std::string& workDir);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The first line, from the start of the output, that begins with
    // prefix; nullopt when the output ended or the limit passed first.
    std::optional<std::string> WaitForLine(const std::string& prefix,
                                           std::chrono::seconds limit = std::chrono::seconds(30));
    // The same from line number *pNext on; *pNext moves past the line
    // found, so a test that waits again sees only later lines (the next
    // "ready" after a power switch, not the first).
    std::optional<std::string> WaitForLine(const std::string& prefix, size_t* pNext,
                                           std::chrono::seconds limit = std::chrono::seconds(30));
    // The text after "prefix" in that line.
    std::optional<std::string> Value(const std::string& prefix,
                                     std::chrono::seconds limit = std::chrono::seconds(30));
    std::optional<std::string> Value(const std::string& prefix, size_t* pNext,
                                     std::chrono::seconds limit = std::chrono::seconds(30));
    void Signal(int signal);
    // The exit code; -1 when it did not exit by itself within the limit
    // (it is killed then) or ended by a signal.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(60));

    std::vector<std::string> Lines() const;
    std::string Output() const;  // stdout and stderr, for failure messages
    std::string Stderr() const;

private:
    void ReadOutput(int fd);

    pid_t m_pid = -1;
    std::string m_stderrPath;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
    std::thread m_reader;
};

}  // namespace hosttest
