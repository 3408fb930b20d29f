// The controller simulator qzv-sim as a child process on a pseudo-terminal,
// with its control socket: started, asked for its terminal and socket
// paths, and stopped (SIGTERM, then SIGKILL) when the object goes. The
// child also gets SIGTERM when the thread that started it ends, so it does
// not outlive a host that was killed.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/control.h"

namespace qzv::host {

class SimProcess {
public:
    // program: path of qzv-sim; extraArgs go to it after the host's own.
    // controlPath: where its control socket is to be. nullptr with the
    // reason when it cannot be started or does not report its paths.
    static std::unique_ptr<SimProcess> Start(const std::string& program,
                                             const std::vector<std::string>& extraArgs,
                                             const std::string& controlPath, std::string* error);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& PtyPath() const { return m_ptyPath; }
    const std::string& ControlPath() const { return m_controlPath; }

    // One control command (sim/control.h); the answer line, which begins
    // with "ok" or "error". Any thread; a broken channel answers "error".
    std::string Request(const std::string& line);
    bool Command(const std::string& line, std::string* answer = nullptr);
    // "stats" as key=value pairs; empty when it failed.
    std::map<std::string, std::string> Stats();

private:
    SimProcess() = default;

    pid_t m_pid = -1;
    std::string m_ptyPath;
    std::string m_controlPath;
    std::mutex m_mutex;  // one request at a time on the channel
    std::unique_ptr<sim::ControlClient> m_control;
};

}  // namespace qzv::host
