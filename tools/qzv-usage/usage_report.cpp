// The report of qzv-usage.
#include "usage_report.h"

#include <cstdio>
#include <ctime>

#include "event_log_reader.h"
#include "usage_record.h"

namespace qzv::usage {
namespace {

// Reads the log record by record, prints a line for each one wanted, and ends with a summary.
// ReportUsage owns the reader and the Totals; Report classifies each record and adds it to them.
// Records go to out and trouble to err, and the return value ranks trouble with the file above
// damaged records.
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
    // The rest below a millisecond is cut off, not rounded: 1500123456 gives second 1500 and
    // ".123Z".
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(usec / 1000 % 1000));
    return std::string("written ") + text + millis;
}

struct Totals {
    size_t valid = 0;
    size_t damaged = 0;
    // 64 bits wide, since a sum of 32-bit times can outgrow 32 bits.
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
    // The time was decoded only at this length; for another one, info.seconds is still 0 and would
    // mislead.
    if (record.data.size() == kUsageRecordSize) {
        out << info.seconds << " s (" << FormatDuration(info.seconds) << ")  ";
    }
    out << (bValid ? "valid" : "damaged (" + info.damage + ")") << "  " << WrittenAt(record.usecWritten)
        << "\n";
    // A damaged record may show its time in its line, but that time stays out of the sum.
    if (bValid) {
        ++pTotals->valid;
        pTotals->seconds += info.seconds;
    } else {
        ++pTotals->damaged;
    }
}

}  // namespace

int ReportUsage(const std::string& path, bool bAll, std::ostream& out, std::ostream& err)
{
    eventlog::EventLogReader reader;
    std::string error;
    if (!reader.Open(path, &error)) {
        err << "qzv-usage: " << path << ": " << error << "\n";
        return kExitTrouble;
    }
    Totals totals;
    eventlog::LogRecord record;
    eventlog::EventLogReader::Result result;
    // The same record and error string serve every pass; the loop stops at End and at Error alike,
    // and result tells them apart afterwards.
    while ((result = reader.Next(&record, &error)) == eventlog::EventLogReader::Result::Record) {
        Report(record, bAll, &totals, out);
    }
    // Printed after a read error too, and then covers the records read before it.
    out << totals.valid + totals.damaged << " usage records, " << totals.damaged << " damaged; "
        << totals.seconds << " s (" << FormatDuration(totals.seconds) << ") in the valid ones\n";
    if (result == eventlog::EventLogReader::Result::Error) {
        err << "qzv-usage: " << path << ": " << error << "\n";
        return kExitTrouble;
    }
    return totals.damaged != 0 ? kExitDamaged : kExitAllValid;
}

}  // namespace qzv::usage
