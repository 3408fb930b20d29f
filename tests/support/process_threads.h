// Threads of this process now, for a test that compares with a baseline to
// find a thread left behind.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace qzv::test {

inline size_t ProcessThreads()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

}  // namespace qzv::test
