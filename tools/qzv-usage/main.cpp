// qzv-usage FILE: the usage-time records of an event-log file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "usage_report.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = qzv::usage::RunUsageReport(args, std::cout, std::cerr);
    // A report that did not reach its reader (a full disk, a closed pipe)
    // is no success, whatever the records say.
    errno = 0;
    std::cout.flush();
    const bool bFlushed = std::fflush(stdout) == 0;
    if (!std::cout || !bFlushed || std::ferror(stdout)) {
        const int error = errno;
        std::cerr << "qzv-usage: cannot write the output" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
                  << "\n";
        return qzv::usage::kExitTrouble;
    }
    return status;
}
