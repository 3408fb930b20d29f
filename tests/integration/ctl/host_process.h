// qzv-host as a child process: started with its stdout read line by line,
// so a test waits for the lines it prints ("ready", "ctl: PATH", the
// stack's notes) instead of sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class HostProcess {
public:
    // stderr goes to errPath. False when the program cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& errPath);
    // SIGTERM, then SIGKILL if it has not ended after a grace time; the
    // wait status (-1 when it was never started). The destructor stops a
    // host that is still running.
    int Stop();
    ~HostProcess();

    // The first line from line number *pNext on that contains the text;
    // *pNext moves past it. nullopt when the host ends or time runs out
    // first.
    std::optional<std::string> WaitForLine(const std::string& text, size_t* pNext,
                                           std::chrono::seconds limit = std::chrono::seconds(30));
    // The rest of a line that begins with the prefix ("ctl: " -> the path).
    std::optional<std::string> WaitForValue(const std::string& prefix, size_t* pNext);
    std::vector<std::string> Lines() const;

private:
    void ReadLoop(int fd);

    pid_t m_pid = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
};
