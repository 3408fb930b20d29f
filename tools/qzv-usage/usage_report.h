// The qzv-usage command: lists the usage-time records of an event-log file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qzv::usage {

// Exit status of the command.
constexpr int kExitAllValid = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitTrouble = 2;  // usage error, unreadable, foreign or truncated file

// args without the program name.
int RunUsageReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qzv::usage
