// The qzv-usage command: lists the usage-time records of an event-log file.
#pragma once

#include <ostream>
#include <string>

namespace qzv::usage {

// Exit status of the report, in the programs' shared table.
constexpr int kExitAllValid = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitTrouble = 3;  // missing, unreadable, foreign or truncated file

// The usage records of the event-log file at path (with bAll, the other
// records too) on out, what went wrong on err; the exit status.
int ReportUsage(const std::string& path, bool bAll, std::ostream& out, std::ostream& err);

}  // namespace qzv::usage
