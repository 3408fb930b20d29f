// qzv-host as a child process: started with the options the campaign
// needs, its output lines read on a thread of their own (kept, and waited
// for by prefix), stopped with SIGINT at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qzv::soak {

class HostChild {
public:
    // Starts the program; Running() says whether that worked.
    HostChild(const std::string& program, const std::vector<std::string>& args);
    ~HostChild();
    HostChild(const HostChild&) = delete;
    HostChild& operator=(const HostChild&) = delete;

    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string text;
        Clock::time_point at;  // when it was read
    };
    // The rest of the first line (from index `from` on) that begins with
    // the prefix, waiting up to the limit; its index in *pIndex.
    std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::milliseconds limit,
                                           size_t from = 0, size_t* pIndex = nullptr);
    // The line at the index (it must exist).
    Line LineAt(size_t index) const;
    size_t LineCount() const;
    std::vector<std::string> Lines() const;
    // SIGINT, then the exit status (-1 when it had to be killed).
    int Stop(std::chrono::milliseconds limit);

private:
    void ReadLines(int fd);

    pid_t m_pid = -1;
    int m_status = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    bool m_fEnded = false;
};

}  // namespace qzv::soak
