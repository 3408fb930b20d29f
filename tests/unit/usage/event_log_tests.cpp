// The event-log file that CeLogData writes, read back with the log
// reader of tools/qzv-usage.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/event_log.h"
#include "ce/host/testing.h"
#include "event_log_reader.h"
#include "log_bytes.h"
#include "support/temp_dir.h"
#include "unit/ce/platform_fixture.h"

namespace {

using qzv::eventlog::EventLogReader;
using qzv::eventlog::LogRecord;
using qzv::test::TempDir;

// Logs records through CeLogData and reads the file back with EventLogReader, comparing it with
// what was passed in and, in places, with the copies kept in memory. The fixture supplies a path
// in a temporary directory; a test hands it to ce::SetEventLogPath, logs, and lets ReadAll collect
// the records. Files to be refused or completed are written byte by byte first. The logging state
// belongs to the platform and not to the fixture object, so the order of these calls decides where
// a record ends up.
uint64_t WallClockUsec()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Every record of the file; fails the test on a read error.
std::vector<LogRecord> ReadAll(const std::string& path)
{
    EventLogReader reader;
    std::string error;
    std::vector<LogRecord> records;
    if (!reader.Open(path, &error)) {
        ADD_FAILURE() << path << ": " << error;
        return records;
    }
    LogRecord record;
    EventLogReader::Result result;
    // The loop ends on whatever is not a record; the check after it tells the proper end of the
    // file from a read error, and the records read before an error are still returned.
    while ((result = reader.Next(&record, &error)) == EventLogReader::Result::Record) {
        records.push_back(record);
    }
    EXPECT_EQ(EventLogReader::Result::End, result) << error;
    return records;
}

class EventLogTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_TRUE(m_dir.Ok());
        m_path = m_dir.File("events.log");
    }

    // The data comes by value because CeLogData takes a pointer to writable bytes. The length goes
    // through a WORD, so a caller must stay at 65535 bytes or fewer.
    static void LogBytes(WORD wId, Bytes data)
    {
        CeLogData(FALSE, wId, data.data(), static_cast<WORD>(data.size()), 0, 0x40000000, 0, FALSE);
    }

    TempDir m_dir;
    std::string m_path;
};

struct Call {
    BOOL fTimeStamp;
    WORD wId;
    Bytes data;
    DWORD dwZoneUser;
    DWORD dwZoneCE;
    WORD wFlag;
    BOOL bFlagged;
};

TEST_F(EventLogTest, RecordsComeBackFieldForField)
{
    // The lengths include both ends of what a WORD can hold, 0 and 65535, and the two BOOL
    // arguments appear in all four combinations.
    const std::vector<Call> calls = {
        {FALSE, 0x3FFF, Bytes(16, 0xA5), 0, 0x40000000, 0, FALSE},
        {TRUE, 0x0001, {}, 0xFFFFFFFF, 0, 0xFFFF, FALSE},
        {FALSE, 0xFFFF, {1, 2, 3}, 0x12345678, 0x9ABCDEF0, 7, TRUE},
        {TRUE, 0x8000, Bytes(65535, 0x5A), 1, 2, 3, TRUE},
    };
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    EXPECT_EQ(m_path, ce::EventLogPath());
    const uint64_t usecBefore = WallClockUsec();
    for (const Call& call : calls) {
        CeLogData(call.fTimeStamp, call.wId, const_cast<uint8_t*>(call.data.data()),
                  static_cast<WORD>(call.data.size()), call.dwZoneUser, call.dwZoneCE, call.wFlag,
                  call.bFlagged);
    }
    const uint64_t usecAfter = WallClockUsec();

    const Bytes file = ReadBytes(m_path);
    ASSERT_GE(file.size(), 16u);
    // The expected header is put together by hand, so an error shared by the writer and the reader
    // would still show here.
    EXPECT_EQ(LogHeader(), Bytes(file.begin(), file.begin() + 16));
    const auto records = ReadAll(m_path);
    const auto inMemory = ce::test::EventLogRecords();
    ASSERT_EQ(calls.size(), records.size());
    ASSERT_EQ(calls.size(), inMemory.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const LogRecord& record = records[i];
        EXPECT_EQ(i + 1, record.index);
        EXPECT_EQ(calls[i].wId, record.id);
        EXPECT_EQ(calls[i].data, record.data);
        EXPECT_EQ(calls[i].dwZoneUser, record.zoneUser);
        EXPECT_EQ(calls[i].dwZoneCE, record.zoneCE);
        EXPECT_EQ(calls[i].wFlag, record.flag);
        // Bit 0 stands for the time stamp and bit 1 for the flag: the four calls give 0, 1, 2 and
        // 3.
        EXPECT_EQ((calls[i].fTimeStamp ? 1 : 0) | (calls[i].bFlagged ? 2 : 0), record.bits);
        // The write time is there whether or not a time stamp was asked for.
        EXPECT_GE(record.usecWritten, usecBefore);
        EXPECT_LE(record.usecWritten, usecAfter);
        EXPECT_EQ(inMemory[i].usecWritten, record.usecWritten);
        EXPECT_EQ(inMemory[i].data, record.data);
    }
}

TEST_F(EventLogTest, AppendingToAnExistingLogKeepsItsHeaderAndRecords)
{
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    LogBytes(1, {0x11});
    LogBytes(2, {0x22, 0x22});
    ASSERT_TRUE(ce::SetEventLogPath(""));
    EXPECT_EQ("", ce::EventLogPath());
    LogBytes(3, {0x33});  // memory only
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    LogBytes(4, {0x44, 0x44, 0x44});

    const auto records = ReadAll(m_path);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(1, records[0].id);
    EXPECT_EQ(2, records[1].id);
    EXPECT_EQ(4, records[2].id);
    // One header and three records: 16 + 72 + 6 = 94 bytes. A second header written on reopening
    // would make it 110.
    EXPECT_EQ(16u + 3 * 24 + 1 + 2 + 3, std::filesystem::file_size(m_path));
    // Memory is not affected by the change of path and also holds record 3, which the file lacks.
    EXPECT_EQ(4u, ce::test::EventLogRecords().size());
}

TEST_F(EventLogTest, AnEmptyFileGetsAHeader)
{
    WriteBytes(m_path, {});
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    LogBytes(9, {0x99});
    const auto records = ReadAll(m_path);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(9, records[0].id);
}

struct RefusedFile {
    const char* what;
    Bytes bytes;
};

TEST_F(EventLogTest, FilesThatAreNotWholeLogsAreRefusedAndLeftUntouched)
{
    // A whole log of 16 + 24 + 4 = 44 bytes, so that the two torn cases fail on what follows it
    // and not on their start.
    const Bytes oneRecord = LogHeader() + RecordBytes(5, {1, 2, 3, 4});
    const Bytes second = RecordBytes(6, Bytes(16, 7));
    // The text is 17 bytes long, one more than a header, so its length alone does not rule it out.
    // The torn header stops after the id and the length, 4 of 24 bytes; the torn data has 15 of
    // the 16 bytes its header announces.
    const RefusedFile cases[] = {
        {"text", {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n', 0, 0, 0}},
        {"shorter than a header", {'Q', 'Z', 'V', 'C', 'E'}},
        {"magic only", {'Q', 'Z', 'V', 'C', 'E', 'L', 'O', 'G'}},
        {"another version", LogHeader(2)},
        {"header size too small", LogHeader(1, 8)},
        {"header size beyond the file", LogHeader(1, 64)},
        {"torn record header", oneRecord + Bytes{0xFF, 0x3F, 16, 0}},
        {"torn record data", oneRecord + Bytes(second.begin(), second.end() - 1)},
    };
    for (const RefusedFile& refused : cases) {
        SCOPED_TRACE(refused.what);
        WriteBytes(m_path, refused.bytes);
        ce::DebugCapture capture;
        EXPECT_FALSE(ce::SetEventLogPath(m_path));
        EXPECT_EQ(1u, capture.Count("ERROR: CeLogData: " + m_path));
        EXPECT_EQ("", ce::EventLogPath());
        ce::test::ClearEventLogRecords();
        LogBytes(7, {7});
        // The comparison comes after LogBytes, so it covers both the refused opening and the
        // record logged after it.
        EXPECT_EQ(refused.bytes, ReadBytes(m_path));
        EXPECT_EQ(1u, ce::test::EventLogRecords().size());  // kept in memory
    }
}

TEST_F(EventLogTest, APathThatCannotBeOpenedIsReported)
{
    const std::string path = m_dir.File("no-such-dir/events.log");
    ce::DebugCapture capture;
    EXPECT_FALSE(ce::SetEventLogPath(path));
    EXPECT_EQ(1u, capture.Count("ERROR: CeLogData: " + path + ": cannot open"));
    EXPECT_FALSE(ce::SetEventLogPath(m_dir.File("")));  // a directory
    EXPECT_EQ("", ce::EventLogPath());
}

TEST_F(EventLogTest, MissingDataWithALengthLogsNothing)
{
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    ce::DebugCapture capture;
    CeLogData(FALSE, 0x3FFF, nullptr, 16, 0, 0x40000000, 0, FALSE);
    EXPECT_EQ(1u, capture.Count("ERROR: CeLogData: no data for a record of 16 bytes"));
    EXPECT_TRUE(ce::test::EventLogRecords().empty());
    // The header is there before any record is, so it is written when the path is set; the
    // rejected call added nothing.
    EXPECT_EQ(LogHeader(), ReadBytes(m_path));
    // No data and no length is an empty record.
    CeLogData(FALSE, 0x0102, nullptr, 0, 0, 0, 0, FALSE);
    EXPECT_EQ(1u, ReadAll(m_path).size());
}

// Threads that log at once each leave whole records, in their own order.
TEST_F(EventLogTest, ConcurrentRecordsStayWholeAndOrdered)
{
    // Sequence numbers up to 199 fit the one byte that carries them, and the lengths run from 1 to
    // 37 and start again, so mixed-up writes would not line up.
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                // Thread in the id, sequence in the data, lengths varying.
                Bytes data(static_cast<size_t>(1 + i % 37), static_cast<uint8_t>(i));
                LogBytes(static_cast<WORD>(t), data);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto records = ReadAll(m_path);
    ASSERT_EQ(static_cast<size_t>(kThreads * kRecords), records.size());
    int next[kThreads] = {};
    for (const LogRecord& record : records) {
        // The id indexes next, so a wrong one has to end the test here.
        ASSERT_LT(record.id, kThreads);
        // next holds the sequence number due from each thread; records of different threads may be
        // mixed in any order.
        const int i = next[record.id]++;
        EXPECT_EQ(Bytes(static_cast<size_t>(1 + i % 37), static_cast<uint8_t>(i)), record.data);
    }
}

// Memory keeps the newest records, the file every one: a long-running
// host does not grow with its radio-on periods.
TEST_F(EventLogTest, MemoryKeepsTheNewestRecordsAndTheFileAllOfThem)
{
    constexpr size_t kDropped = 100;
    const size_t count = ce::kEventLogMemoryLimit + kDropped;
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    for (size_t i = 0; i < count; ++i) {
        // The id is the sequence number cut to 16 bits, so the comparison below holds only while
        // the memory limit plus 100 is at most 65536.
        LogBytes(static_cast<WORD>(i), {static_cast<uint8_t>(i)});
    }
    const auto inMemory = ce::test::EventLogRecords();
    ASSERT_EQ(ce::kEventLogMemoryLimit, inMemory.size());
    for (size_t i = 0; i < inMemory.size(); ++i) {
        // The first 100 are gone, so inMemory[0] has id 100. ASSERT stops at the first mismatch
        // instead of reporting one for every record after it.
        ASSERT_EQ(kDropped + i, inMemory[i].wId) << "record " << i;
    }
    EXPECT_EQ(count, ReadAll(m_path).size());
}

TEST_F(EventLogTest, ResetPlatformClosesTheFileAndForgetsTheRecords)
{
    ASSERT_TRUE(ce::SetEventLogPath(m_path));
    LogBytes(1, {1});
    ce::test::ResetPlatform();
    EXPECT_EQ("", ce::EventLogPath());
    EXPECT_TRUE(ce::test::EventLogRecords().empty());
    // This record has no file to go to: the count of one below is the record from before the
    // reset.
    LogBytes(2, {2});
    EXPECT_EQ(1u, ReadAll(m_path).size());
}

}  // namespace
