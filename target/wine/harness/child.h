// A child process in a process group of its own, its standard input and
// output on pipes, read line by line against a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/unique_fd.h"

namespace harness {

using Clock = std::chrono::steady_clock;

class Child {
public:
    // Starts argv[0] (a path) with argv, in folder cwd; standard error is
    // the harness's own. Throws std::system_error when it cannot start.
    Child(const std::vector<std::string>& argv, const std::string& cwd);
    ~Child();  // kills the group if the child still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of its output, without the newline; nothing once the
    // output has ended or the deadline has passed (TimedOut() tells which).
    std::optional<std::string> ReadLine(Clock::time_point deadline);
    bool TimedOut() const { return m_timedOut; }
    void WriteLine(const std::string& line);

    // Its exit status once it has ended by the deadline; killed (and -1)
    // otherwise.
    int Wait(Clock::time_point deadline);

private:
    void Kill();

    pid_t m_pid = -1;
    sim::UniqueFd m_in;   // its standard input
    sim::UniqueFd m_out;  // its standard output
    std::string m_pending;
    bool m_timedOut = false;
};

// Runs argv to its end within the time-out; its exit status, or -1 when it
// was killed at the time-out. Its output goes to the harness's standard
// error, or nowhere (and so does that of whatever it leaves running).
enum class Output { kShow, kDiscard };
int RunBounded(const std::vector<std::string>& argv, std::chrono::seconds timeout,
               Output output = Output::kShow);

}  // namespace harness
