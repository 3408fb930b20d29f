// The harness's Wine prefix.
#include "wine_prefix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "child.h"

namespace harness {
namespace fs = std::filesystem;
namespace {

bool IsExecutable(const fs::path& path)
{
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Tries the PATH entries in order and returns the first executable match. Empty entries are
// skipped, and an unset PATH or no match gives an empty path, which IsExecutable then rejects.
fs::path OnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && IsExecutable(fs::path(dir) / name)) {
            return fs::path(dir) / name;
        }
    }
    return {};
}

// An ELF program for 32-bit x86: the loader of 32-bit Windows programs.
bool Is32BitElf(const fs::path& path)
{
    // The 20 bytes end with the ELF machine field at offsets 18 and 19, low byte first on x86. A
    // shorter file gives cb below 20 and so counts as no match.
    unsigned char header[20] = {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    size_t cb = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    return cb == sizeof header && header[0] == 0x7F && header[1] == 'E' && header[2] == 'L' && header[3] == 'F' &&
           header[4] == 1 /* 32-bit */ && header[18] == 3 /* EM_386 */;
}

fs::path Find32BitLoader(const fs::path& wine64Dir)
{
    // A set QZV_WINE32 ends the search: when it is not executable the result is empty, with no
    // fall back to the candidates below. Its ELF header is not checked.
    if (const char* given = std::getenv("QZV_WINE32")) {
        return IsExecutable(given) ? fs::path(given) : fs::path();
    }
    for (const fs::path& candidate : {wine64Dir / "wine", fs::path("/usr/lib/wine/wine")}) {
        if (IsExecutable(candidate) && Is32BitElf(candidate)) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

std::optional<WineTools> FindWine()
{
    // A given path is the only one tried (QZV_WINE64=/none: as without Wine).
    const char* given = std::getenv("QZV_WINE64");
    fs::path wine64 = given != nullptr ? fs::path(given) : OnPath("wine64");
    if (given == nullptr && !IsExecutable(wine64) && IsExecutable("/usr/lib/wine/wine64")) {
        wine64 = "/usr/lib/wine/wine64";
    }
    if (!IsExecutable(wine64)) {
        return std::nullopt;
    }
    // Links are resolved, so that the server and the 32-bit loader are looked for beside the real
    // program: a link /usr/bin/wine64 to /usr/lib/wine/wine64 gives /usr/lib/wine.
    fs::path dir = fs::canonical(wine64).parent_path();
    fs::path wine32 = Find32BitLoader(dir);
    for (const char* name : {"wineserver64", "wineserver"}) {
        if (IsExecutable(dir / name)) {
            return WineTools{wine64, dir / name, wine32};
        }
    }
    // The server is required, since WinePrefix starts, awaits and kills it by this path. A missing
    // 32-bit loader only leaves wine32 empty.
    fs::path server = OnPath("wineserver");
    if (!IsExecutable(server)) {
        return std::nullopt;
    }
    return WineTools{wine64, server, wine32};
}

// The settings replace those in this process's own environment, which is shared by the whole
// process: a second object would redirect the first one's WINEPREFIX.
WinePrefix::WinePrefix(WineTools tools, fs::path prefix)
    : m_tools(std::move(tools)), m_prefix(std::move(prefix))
{
    ::setenv("WINEPREFIX", m_prefix.c_str(), 1);
    // Quiet, unless QZV_WINEDEBUG asks for Wine's debug channels.
    const char* channels = std::getenv("QZV_WINEDEBUG");
    ::setenv("WINEDEBUG", channels != nullptr ? channels : "-all", 1);
    ::setenv("WINEARCH", "win64", 1);
    // No Mono or Gecko installer at the first start, and no display.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

// Stops the server first and releases the lock last, so a waiting run cannot enter while the old
// server still uses the prefix. The two calls are bounded to 20 s each.
WinePrefix::~WinePrefix()
{
    // The server ends by itself shortly after its last client and saves the
    // prefix's registry then; it is killed only when it does not.
    if (RunBounded({m_tools.wineserver.string(), "-w"}, std::chrono::seconds(20), Output::kDiscard) != 0) {
        RunBounded({m_tools.wineserver.string(), "-k"}, std::chrono::seconds(20), Output::kDiscard);
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);  // releases the lock
    }
}

bool WinePrefix::Lock()
{
    // A sibling of the prefix directory, as in "wine" and "wine.lock", so it can be locked before
    // the prefix exists.
    const fs::path lockPath = m_prefix.string() + ".lock";
    fs::create_directories(lockPath.parent_path());
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a child that inherited
    // the descriptor would keep the lock after the destructor's close.
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_lockFd < 0) {
        std::cerr << "cannot open " << lockPath << ": " << std::strerror(errno) << "\n";
        return false;
    }
    // The first try does not block, so that the message below appears before a wait. The second
    // try blocks without a time limit and is repeated when a signal interrupts it.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    std::cerr << "waiting for another run of this build's Wine prefix " << m_prefix << "\n";
    while (::flock(m_lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            std::cerr << "cannot lock " << lockPath << ": " << std::strerror(errno) << "\n";
            return false;
        }
    }
    return true;
}

bool WinePrefix::StartServer(std::chrono::seconds timeout)
{
    // Started here, so that its own output goes nowhere; it stays 2 s after
    // its last client, long enough to bridge the first start and the run.
    fs::create_directories(m_prefix);
    return RunBounded({m_tools.wineserver.string(), "-p2"}, timeout, Output::kDiscard) == 0;
}

bool WinePrefix::Boot(std::chrono::seconds timeout)
{
    // The lock comes before the test for an existing prefix; otherwise two runs could both find
    // none and create it together. Boot's time-out does not cover this wait, and applies
    // separately to the server start and to wineboot.
    if (!Lock()) {
        return false;
    }
    if (!StartServer(timeout)) {
        std::cerr << "wineserver did not start\n";
        return false;
    }
    if (fs::exists(m_prefix / "system.reg") && fs::exists(DriveC() / "windows")) {
        return true;
    }
    std::cerr << "creating the Wine prefix " << m_prefix << " (bounded to " << timeout.count() << " s)\n";
    int status = RunBounded({m_tools.wine64.string(), "wineboot", "--init"}, timeout);
    // Only the windows folder is tested here, not system.reg, because the server may save the
    // registry later.
    if (status != 0 || !fs::exists(DriveC() / "windows")) {
        std::cerr << "wineboot --init did not finish (status " << status << ")\n";
        return false;
    }
    return true;
}

// The extension is compared exactly, with its dot, as in ".dll". Files of the same name are
// overwritten, while others from an earlier run stay in the folder.
void WinePrefix::Stage(const fs::path& from, const std::string& driveFolder, const std::string& extension)
{
    fs::path to = DriveC() / driveFolder;
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
    }
}

void WinePrefix::MapComPort(int number, const std::string& terminal)
{
    fs::path link = m_prefix / "dosdevices" / ("com" + std::to_string(number));
    // A reused prefix may still have the link of an earlier run, and create_symlink fails on an
    // existing name. The remove takes away the link, not its target, and accepts a missing one.
    fs::remove(link);
    fs::create_symlink(terminal, link);
}

}  // namespace harness
