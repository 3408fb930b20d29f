// The qzv-usage command line and its report.
#include "usage_report.h"

#include <cstdio>
#include <ctime>

#include "event_log_reader.h"
#include "usage_record.h"

namespace qzv::usage {
namespace {

constexpr const char* kHelp =
    "Usage: qzv-usage [--all] FILE\n"
    "\n"
    "Lists the usage-time records (event id 0x3FFF) of an event-log file written by\n"
    "the platform's CeLogData: one line per record with its position in the file,\n"
    "how long the radio was on in seconds and as h:mm:ss, \"valid\" or \"damaged\"\n"
    "with the reason (its length, its check word or its code; every record of the\n"
    "usage event id is one or the other), and when the record was written (UTC; for\n"
    "a usage record, when the radio-on period ended). A last line sums them up.\n"
    "\n"
    "  -a, --all      also list the other records of the file (event id, length)\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Exit status: 0 when every usage record is valid (also when there is none),\n"
    "1 when one is damaged, 2 for a usage error, a file that is missing or cannot be\n"
    "read, a file that is not an event log, one that ends in a truncated record, or\n"
    "output that cannot be written.\n";

struct Options {
    bool bAll = false;
    std::string path;
};

// 0 to go on, else the exit status.
int ParseArgs(const std::vector<std::string>& args, Options* pOptions, std::ostream& out,
              std::ostream& err)
{
    bool bOptions = true;
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        if (bOptions && arg == "--") {
            bOptions = false;
        } else if (bOptions && (arg == "-h" || arg == "--help")) {
            out << kHelp;
            return -1;
        } else if (bOptions && arg == "--version") {
            out << "qzv-usage " QZV_VERSION " (qzvhci)\n";
            return -1;
        } else if (bOptions && (arg == "-a" || arg == "--all")) {
            pOptions->bAll = true;
        } else if (bOptions && arg.size() > 1 && arg[0] == '-') {
            err << "qzv-usage: unknown option " << arg << " (see --help)\n";
            return kExitTrouble;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 1) {
        err << "qzv-usage: " << (files.empty() ? "no" : "more than one")
            << " event-log file given (usage: qzv-usage [--all] FILE)\n";
        return kExitTrouble;
    }
    pOptions->path = files.front();
    return 0;
}

std::string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

// "written 2026-12-24T13:49:07.123Z", or that there is no time.
std::string WrittenAt(uint64_t usec)
{
    if (usec == 0) {
        return "written at no recorded time";
    }
    const std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
    std::tm utc{};
    char text[48];
    if (gmtime_r(&seconds, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
        return "written at an unreadable time";
    }
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(usec / 1000 % 1000));
    return std::string("written ") + text + millis;
}

struct Totals {
    size_t valid = 0;
    size_t damaged = 0;
    uint64_t seconds = 0;
};

void Report(const eventlog::LogRecord& record, bool bAll, Totals* pTotals, std::ostream& out)
{
    const UsageInfo info = ClassifyRecord(record.id, record.data);
    if (info.state == UsageState::NotUsage) {
        if (bAll) {
            out << record.index << "  event " << Hex4(record.id) << "  " << record.data.size()
                << " bytes  " << WrittenAt(record.usecWritten) << "\n";
        }
        return;
    }
    const bool bValid = info.state == UsageState::Valid;
    out << record.index << "  usage  ";
    if (record.data.size() == kUsageRecordSize) {
        out << info.seconds << " s (" << FormatDuration(info.seconds) << ")  ";
    }
    out << (bValid ? "valid" : "damaged (" + info.damage + ")") << "  " << WrittenAt(record.usecWritten)
        << "\n";
    if (bValid) {
        ++pTotals->valid;
        pTotals->seconds += info.seconds;
    } else {
        ++pTotals->damaged;
    }
}

}  // namespace

int RunUsageReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    Options options;
    const int status = ParseArgs(args, &options, out, err);
    if (status != 0) {
        return status < 0 ? kExitAllValid : status;
    }
    eventlog::EventLogReader reader;
    std::string error;
    if (!reader.Open(options.path, &error)) {
        err << "qzv-usage: " << options.path << ": " << error << "\n";
        return kExitTrouble;
    }
    Totals totals;
    eventlog::LogRecord record;
    eventlog::EventLogReader::Result result;
    while ((result = reader.Next(&record, &error)) == eventlog::EventLogReader::Result::Record) {
        Report(record, options.bAll, &totals, out);
    }
    out << totals.valid + totals.damaged << " usage records, " << totals.damaged << " damaged; "
        << totals.seconds << " s (" << FormatDuration(totals.seconds) << ") in the valid ones\n";
    if (result == eventlog::EventLogReader::Result::Error) {
        err << "qzv-usage: " << options.path << ": " << error << "\n";
        return kExitTrouble;
    }
    return totals.damaged != 0 ? kExitDamaged : kExitAllValid;
}

}  // namespace qzv::usage
