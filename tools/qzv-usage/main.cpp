// qzv-usage FILE: the usage-time records of an event-log file.
#include <iostream>

#include "tools/cli/cli.h"
#include "usage_report.h"

int main(int argc, char** argv)
{
    bool all = false;
    qzv::cli::Program program;
    program.name = "qzv-usage";
    program.usage = {"[--all] FILE"};
    program.about =
        "Lists the usage-time records (event id 0x3FFF) of an event-log file written by the "
        "platform's CeLogData: one line per record with its position in the file, how long the "
        "radio was on in seconds and as h:mm:ss, \"valid\" or \"damaged\" by the record's check word, "
        "and when the record was written (UTC; for a usage record, when the radio-on period ended). "
        "A last line sums up the valid records.";
    program.options = {
        qzv::cli::Flag("all", 'a', "also list the other records of the file (event id, length)", &all),
    };
    program.exits = {
        {qzv::cli::kExitOk, "every usage record is valid (also when there is none)"},
        {qzv::cli::kExitFailed, "a usage record is damaged"},
        {qzv::cli::kExitMissing,
         "the file is missing or cannot be read, is not an event log, or ends in a truncated record"},
    };
    program.examples = {
        {"qzv-usage build/release/qzv-demo.celog", "the demo's usage records"},
        {"qzv-usage --all events.celog", "every record of a log, usage records or not"},
    };
    std::vector<std::string> files;
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &files)) {
        return *done;
    }
    if (files.size() != 1) {
        return qzv::cli::UsageError(program, std::string(files.empty() ? "no" : "more than one") +
                                                 " event-log file given");
    }
    return qzv::usage::ReportUsage(files.front(), all, std::cout, std::cerr);
}
