/*
 * Prepares what the line benchmark measures against: a temporary file root with scripts assembled
 * on demand, paced simulator processes, and a tty opened without the driver. A failed mkdtemp
 * leaves the root's path empty and a failed tty setup leaves the descriptor at -1, so callers
 * check these before use. ScriptFor writes into the directory its constructor made, which lasts
 * until the destructor removes it.
 */
#include "line_setup.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ce/host/devices.h"

extern char** environ;

namespace bench {

double ProcessCpuUs()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User 1 s 250000 us plus system 0 s 500000 us gives 1750000.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

std::unique_ptr<qzv::host::SimProcess> StartPacedSim(const std::string& controlPath,
                                                     std::string* pError)
{
    return qzv::host::SimProcess::Start(QZV_SIM_PROGRAM, {"--pace"}, controlPath, pError);
}

ScriptRoot::ScriptRoot()
{
    char szDir[] = "/tmp/qzv-line-root-XXXXXX";
    if (::mkdtemp(szDir) != nullptr) {
        m_path = szDir;
        std::filesystem::create_directories(m_path + "/Windows");
        ce::SetFileRoot(m_path);
    }
}

ScriptRoot::~ScriptRoot()
{
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::u16string ScriptRoot::ScriptFor(unsigned baud, std::string* pError)
{
    const std::string name = "line_" + std::to_string(baud) + ".bts";
    const std::string out = m_path + "/Windows/" + name;
    // A script already assembled for this rate is reused, so qzv-script runs only for the first
    // request.
    if (!std::filesystem::exists(out)) {
        const std::string text = m_path + "/" + name + ".txt";
        std::ofstream(text) << "# Made for one line benchmark run.\nserial " << baud << " 1\n";
        const char* argv[] = {QZV_SCRIPT_PROGRAM, "asm", text.c_str(), out.c_str(), nullptr};
        pid_t pid = -1;
        int status = -1;
        // Waiting for the child ensures the output is complete before its name is returned.
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *pError = "qzv-script asm failed for " + text;
            return {};
        }
    }
    // The name is plain ASCII, so widening char by char yields valid UTF-16.
    return std::u16string(name.begin(), name.end());
}

namespace {

speed_t SpeedCode(unsigned baud)
{
    switch (baud) {
    case 115200: return B115200;
    case 921600: return B921600;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

}  // namespace

RawLine::RawLine(const std::string& path, unsigned baud)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, SpeedCode(baud));
    tio.c_cflag |= CRTSCTS | CLOCAL | CREAD;
    // The flush drops bytes queued before the new settings, so reads don't begin with stale data.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcflush(fd, TCIOFLUSH) != 0) {
        ::close(fd);
        return;
    }
    // Stored only once every step has succeeded, so Valid() implies a configured line.
    m_fd = fd;
}

RawLine::~RawLine()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

}  // namespace bench
