// qzv-usage FILE: the usage-time records of an event-log file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/cli/cli.h"
#include "usage_report.h"

// Turns the command line into one call of ReportUsage and its result into the exit status. Parse
// fills the file list and the flag and may end the run itself; otherwise exactly one file must
// remain. The report's status is held back until standard output has been flushed, because a
// failed write overrides it.
int main(int argc, char** argv)
{
    bool all = false;
    qzv::cli::Program program;
    program.name = "qzv-usage";
    program.usage = {"[--all] FILE"};
    program.about =
        "Lists the usage-time records (event id 0x3FFF) of an event-log file written by the "
        "platform's CeLogData: one line per record with its position in the file, how long the "
        "radio was on in seconds and as h:mm:ss, \"valid\" or \"damaged\" with the reason (its length, "
        "its check word or its code; every record of the usage event id is one or the other), and when "
        "the record was written (UTC; for a usage record, when the radio-on period ended). A last line "
        "sums them up.";
    program.options = {
        qzv::cli::Flag("all", 'a', "also list the other records of the file (event id, length)", &all),
    };
    program.exits = {
        {qzv::cli::kExitOk, "every usage record is valid (also when there is none)"},
        {qzv::cli::kExitFailed, "a usage record is damaged"},
        {qzv::cli::kExitMissing,
         "the file is missing or cannot be read, is not an event log, or ends in a truncated record; "
         "the output cannot be written"},
    };
    program.examples = {
        {"qzv-usage build/release/qzv-demo.celog", "the demo's usage records"},
        {"qzv-usage --all events.celog", "every record of a log, usage records or not"},
    };
    std::vector<std::string> files;
    // A value here is already the exit status, so nothing is opened or printed after it.
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &files)) {
        return *done;
    }
    if (files.size() != 1) {
        return qzv::cli::UsageError(program, std::string(files.empty() ? "no" : "more than one") +
                                                 " event-log file given");
    }
    const int status = qzv::usage::ReportUsage(files.front(), all, std::cout, std::cerr);
    // A report that did not reach its reader (a full disk, a closed pipe)
    // is no success, whatever the records say.
    errno = 0;
    // Both layers are flushed, the stream first and then stdio's buffer, so that a late write
    // error shows up before the status is returned.
    std::cout.flush();
    const bool bFlushed = std::fflush(stdout) == 0;
    // The stream's error state stays set, so a write that failed during the report is caught here
    // too; errno may then be 0, and the message ends without a reason.
    if (!std::cout || !bFlushed || std::ferror(stdout)) {
        const int error = errno;
        std::cerr << "qzv-usage: cannot write to stdout" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
                  << "\n";
        return qzv::usage::kExitTrouble;
    }
    return status;
}
