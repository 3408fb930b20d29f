// Whole lines on stdout and stderr.
#include "host/lib/console.h"

#include <cstdio>
#include <mutex>

namespace qzv::host {
namespace {

// stdout and stderr are process-wide; so is the lock that keeps their lines whole.
std::mutex& ConsoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void PrintLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintError(const std::string& line)
{
    const std::string text = line.size() <= kMaxErrorLine
                                 ? line
                                 : line.substr(0, kMaxErrorLine) + "... (" + std::to_string(line.size()) +
                                       " bytes in all)";
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    std::fprintf(stderr, "qzv-host: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Quoted(const std::string& text)
{
    constexpr size_t kShown = 64;
    if (text.size() <= kShown) {
        return "'" + text + "'";
    }
    return "'" + text.substr(0, kShown) + "...' (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace qzv::host
