// The event log: CeLogData, the records kept in memory and the log file.
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include <windows.h>

#include "ce/host/event_log.h"
#include "event_log_file.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

// Bits of the fourth 16-bit field in a record header. Encode ORs them together, so a record with
// both a time stamp and the flag carries 0x0003.
constexpr WORD kBitTimeStamp = 0x0001;
constexpr WORD kBitFlagged = 0x0002;

// Appends the low cb bytes of value, lowest first whatever the host's byte order: 0x1234 with cb 2
// becomes 34 12. Higher bytes are dropped, so cb must be wide enough for the value.
void PutLe(std::vector<BYTE>* pOut, uint64_t value, size_t cb)
{
    for (size_t i = 0; i < cb; ++i) {
        pOut->push_back(static_cast<BYTE>(value >> (8 * i)));
    }
}

// The fields add up to 2+2+2+2+4+4+8 = 24 bytes, which is kEventLogRecordHeaderSize. CheckExisting
// in event_log_file.cpp reads the length at offset 2 to step from record to record, so a change of
// layout must be made in both places.
std::vector<BYTE> Encode(const EventLogRecord& record)
{
    std::vector<BYTE> bytes;
    bytes.reserve(kEventLogRecordHeaderSize + record.data.size());
    PutLe(&bytes, record.wId, 2);
    // Counts the data only, not the header. Two bytes are enough because CeLogData fills the data
    // from a WORD length.
    PutLe(&bytes, record.data.size(), 2);
    PutLe(&bytes, record.wFlag, 2);
    PutLe(&bytes, (record.fTimeStamp ? kBitTimeStamp : 0) | (record.fFlagged ? kBitFlagged : 0), 2);
    PutLe(&bytes, record.dwZoneUser, 4);
    PutLe(&bytes, record.dwZoneCE, 4);
    PutLe(&bytes, record.usecWritten, 8);
    bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    return bytes;
}

// Wall-clock time, so it can step back when the system clock is set; do not rely on it to order
// records.
uint64_t WallClockUsec()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void LogFailure(const std::string& text)
{
    // The text is passed as an argument, never as the format, so a percent sign in a path is
    // printed as it stands.
    NKDbgPrintfW(TEXT("ERROR: CeLogData: %hs\r\n"), text.c_str());
}

std::string JournalArgs(const EventLogRecord& record)
{
    char head[96];
    // The numeric part has a bounded length that fits head. The data can run to 65535 bytes, so
    // its hex form is appended to the string instead.
    std::snprintf(head, sizeof(head), "%d 0x%08X %u 0x%08X 0x%08X %u %d", record.fTimeStamp ? 1 : 0,
                  static_cast<unsigned>(record.wId), static_cast<unsigned>(record.data.size()),
                  static_cast<unsigned>(record.dwZoneUser), static_cast<unsigned>(record.dwZoneCE),
                  static_cast<unsigned>(record.wFlag), record.fFlagged ? 1 : 0);
    std::string args = head;
    if (!record.data.empty()) {
        args += " " + HexBytes(record.data.data(), record.data.size());
    }
    return args;
}

// One mutex guards both the open file and the records in memory. EventLogFile does no locking of
// its own, so it must only be reached through these methods.
class EventLog {
public:
    static EventLog& Instance()
    {
        static EventLog log;
        return log;
    }

    bool SetPath(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The old file is closed before the new one is tried, so a failed open leaves no log file
        // at all. Records in memory are kept either way.
        m_file.reset();
        if (path.empty()) {
            return true;
        }
        std::string error;
        m_file = EventLogFile::Open(path, &error);
        if (!m_file) {
            LogFailure(path + ": " + error);
            return false;
        }
        return true;
    }

    std::string Path()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_file ? m_file->Path() : std::string();
    }

    // One record: to the file (one write, under the lock, so records of
    // two threads never mix) and to memory.
    void Append(EventLogRecord record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        // A failed write is reported but does not stop the record from reaching memory, and the
        // file stays open for the next record.
        if (m_file && !m_file->Append(Encode(record), &error)) {
            LogFailure(error);
        }
        // The oldest record makes room for the new one. Testing for equality is enough, since each
        // call adds one record under the lock.
        if (m_records.size() == kEventLogMemoryLimit) {
            m_records.pop_front();
        }
        m_records.push_back(std::move(record));
    }

    std::vector<EventLogRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can walk it while other threads go on logging.
        return {m_records.begin(), m_records.end()};
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_file.reset();
        m_records.clear();
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<EventLogFile> m_file;
    std::deque<EventLogRecord> m_records;
};

// ResetPlatform closes the file and forgets the records.
const bool g_bResetHookRegistered = RegisterResetHook([] { EventLog::Instance().Reset(); });

}  // namespace
}  // namespace ce::detail

extern "C" void CeLogData(BOOL fTimeStamp, WORD wID, PVOID pData, WORD wLen, DWORD dwZoneUser,
                          DWORD dwZoneCE, WORD wFlag, BOOL bFlagged)
{
    using namespace ce::detail;
    // A null pointer with length 0 passes and logs a record without data.
    if (pData == nullptr && wLen != 0) {
        LogFailure("no data for a record of " + std::to_string(wLen) + " bytes; nothing logged");
        return;
    }
    ce::EventLogRecord record;
    record.wId = wID;
    record.wFlag = wFlag;
    record.fTimeStamp = fTimeStamp != FALSE;
    record.fFlagged = bFlagged != FALSE;
    record.dwZoneUser = dwZoneUser;
    record.dwZoneCE = dwZoneCE;
    record.usecWritten = WallClockUsec();
    const BYTE* pBytes = static_cast<const BYTE*>(pData);
    record.data.assign(pBytes, pBytes + wLen);
    // Must come before the Append below, which moves the record away and would leave its data
    // empty here.
    if (JournalOn()) {
        JournalRecord("CeLogData", JournalArgs(record));
    }
    EventLog::Instance().Append(std::move(record));
}

namespace ce {

bool SetEventLogPath(const std::string& path)
{
    return detail::EventLog::Instance().SetPath(path);
}

std::string EventLogPath()
{
    return detail::EventLog::Instance().Path();
}

namespace test {

std::vector<EventLogRecord> EventLogRecords()
{
    return detail::EventLog::Instance().Records();
}

void ClearEventLogRecords()
{
    detail::EventLog::Instance().Clear();
}

void ResetEventLog()
{
    detail::EventLog::Instance().Reset();
}

}  // namespace test
}  // namespace ce
