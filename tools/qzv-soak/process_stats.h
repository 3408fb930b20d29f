// What a process holds, from /proc: open descriptors, threads, resident
// memory.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qzv::soak {

struct ProcessStats {
    int fds = -1;
    int threads = -1;
    uint64_t rssKb = 0;
};

ProcessStats ReadProcessStats(pid_t pid);

}  // namespace qzv::soak
