// The usage-time record: its bytes, its check word, and what the event log
// receives.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/event_log.h"
#include "ce/host/testing.h"
#include "device/qzv_stream.h"
#include "unit/ce/platform_fixture.h"
#include "usage_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

class UsageTimeTest : public PlatformTest {
protected:
    // The data of the one record that LogUsageTime leaves in the log.
    static Bytes LoggedRecord(DWORD dwSeconds)
    {
        ce::test::ClearEventLogRecords();
        LogUsageTime(dwSeconds);
        const auto records = ce::test::EventLogRecords();
        EXPECT_EQ(1u, records.size());
        return records.empty() ? Bytes() : records.front().data;
    }
};

struct KnownRecord {
    DWORD dwSeconds;
    Bytes bytes;
};

// Worked out independently of the driver's code: a table-free direct CRC
// over the twelve bytes, complemented, most significant byte first.
const KnownRecord kKnownRecords[] = {
    {0, {0xE1, 0, 0, 0, 0x00, 0, 0, 0, 1, 0, 0, 0, 0xD5, 0xF3, 0x9F, 0x60}},
    {1, {0xE1, 0, 0, 0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0x8E, 0x52, 0x43, 0xAA}},
    {60, {0xE1, 0, 0, 0, 0x3C, 0, 0, 0, 1, 0, 0, 0, 0x99, 0x91, 0xD9, 0x2B}},
    {3600, {0xE1, 0, 0, 0, 0x10, 0x0E, 0, 0, 1, 0, 0, 0, 0xAC, 0x20, 0x2E, 0x9C}},
    {0xFFFFFFFF, {0xE1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xBC, 0xF7, 0x24, 0x39}},
};

TEST_F(UsageTimeTest, RecordsHaveTheKnownBytes)
{
    for (const KnownRecord& known : kKnownRecords) {
        EXPECT_EQ(known.bytes, LoggedRecord(known.dwSeconds)) << known.dwSeconds << " s";
    }
}

TEST_F(UsageTimeTest, RecordGoesToTheLogWithTheDriversArguments)
{
    ce::test::StartJournal();
    LogUsageTime(60);
    const auto records = ce::test::EventLogRecords();
    ASSERT_EQ(1u, records.size());
    const ce::EventLogRecord& record = records.front();
    EXPECT_EQ(0x3FFF, record.wId);
    EXPECT_FALSE(record.fTimeStamp);
    EXPECT_EQ(0u, record.dwZoneUser);
    EXPECT_EQ(0x40000000u, record.dwZoneCE);
    EXPECT_EQ(0, record.wFlag);
    EXPECT_FALSE(record.fFlagged);
    EXPECT_EQ(16u, record.data.size());
    const auto calls = ce::test::Journal("CeLogData");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("0 0x00003FFF 16 0x00000000 0x40000000 0 0 e10000003c000000010000009991d92b",
              calls.front().args);
}

TEST_F(UsageTimeTest, EqualCountsGiveEqualRecords)
{
    for (DWORD dwSeconds : {0u, 59u, 86400u}) {
        EXPECT_EQ(LoggedRecord(dwSeconds), LoggedRecord(dwSeconds)) << dwSeconds << " s";
    }
    EXPECT_NE(LoggedRecord(59), LoggedRecord(60));
}

// Whatever the count, the register over the whole record ends at
// 0xFFFFFFFF, the reader calls it valid with the same count, and any single
// flipped bit makes it damaged.
TEST_F(UsageTimeTest, EveryRecordPassesItsCheckAndNoFlippedBitDoes)
{
    std::mt19937 random(20240601);
    std::vector<DWORD> counts = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (int i = 0; i < 300; ++i) {
        counts.push_back(static_cast<DWORD>(random()));
    }
    for (DWORD dwSeconds : counts) {
        const Bytes record = LoggedRecord(dwSeconds);
        ASSERT_EQ(16u, record.size());
        EXPECT_EQ(0xFFFFFFFFu, UsageRecordCrc(record.data(), 16)) << dwSeconds;
        const auto info = qzv::usage::ClassifyRecord(0x3FFF, record);
        EXPECT_EQ(qzv::usage::UsageState::Valid, info.state) << dwSeconds;
        EXPECT_EQ(dwSeconds, info.seconds);
        for (int bit = 0; bit < 128; ++bit) {
            Bytes damaged = record;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_EQ(qzv::usage::UsageState::Damaged,
                      qzv::usage::ClassifyRecord(0x3FFF, damaged).state)
                << dwSeconds << " s, bit " << bit;
        }
    }
}

// The driver's register and the log reader's are separate code; they must
// agree on every input, not only on records.
TEST_F(UsageTimeTest, DriverAndReaderComputeTheSameRegister)
{
    std::mt19937 random(7);
    for (size_t cb = 0; cb <= 40; ++cb) {
        Bytes data(cb);
        for (auto& b : data) {
            b = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(qzv::usage::CrcRegister(data.data(), cb),
                  UsageRecordCrc(data.data(), static_cast<DWORD>(cb)))
            << cb << " bytes";
    }
}

}  // namespace
