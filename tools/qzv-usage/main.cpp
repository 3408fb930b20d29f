// qzv-usage FILE: the usage-time records of an event-log file.
#include <iostream>

#include "usage_report.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return qzv::usage::RunUsageReport(args, std::cout, std::cerr);
}
