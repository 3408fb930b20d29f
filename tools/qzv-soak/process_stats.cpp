/*
 * Counts a process's descriptors from its /proc fd directory and reads its thread count and
 * resident size from the status file; whatever cannot be read keeps its default.
 */
#include "process_stats.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

namespace qzv::soak {

ProcessStats ReadProcessStats(pid_t pid)
{
    ProcessStats stats;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((base + "/fd").c_str()), ::closedir);
    if (dir) {
        stats.fds = 0;
        while (dirent* entry = ::readdir(dir.get())) {
            // Skips the "." and ".." entries.
            stats.fds += entry->d_name[0] != '.' ? 1 : 0;
        }
    }
    std::ifstream status(base + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            status >> stats.threads;
        } else if (key == "VmRSS:") {
            status >> stats.rssKb;
        }
        // Drops the rest of the line, so the next word read is a key.
        status.ignore(1 << 20, '\n');
    }
    return stats;
}

}  // namespace qzv::soak
