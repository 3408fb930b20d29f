// qzv-usage on logs the platform wrote with the driver's records, and on
// files it must refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/event_log.h"
#include "ce/host/testing.h"
#include "device/qzv_stream.h"
#include "log_bytes.h"
#include "support/temp_dir.h"
#include "tool_run.h"
#include "unit/ce/platform_fixture.h"

namespace {

using qzv::test::TempDir;

// Runs the qzv-usage program on log files and checks its exit status, its lines on stdout and its
// messages on stderr. WriteTypicalLog has the platform write the driver's own records; other files
// are built by hand, or are a good log with bytes changed or cut off. Lines splits the output, and
// Untimed takes off the write times, which differ from run to run, so that whole lines can be
// compared. The expected status is 0 for a log without damage, 1 for a damaged usage record and 2
// when the arguments or the file cannot be used.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class QzvUsageTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_TRUE(m_dir.Ok());
        m_path = m_dir.File("usage.log");
    }

    // Usage records of 60 s and 3600 s, another event, and one of 0 s,
    // written the way the driver writes them.
    void WriteTypicalLog()
    {
        ASSERT_TRUE(ce::SetEventLogPath(m_path));
        // The file comes to 164 bytes: the header of 16, then records of 40, 40, 28 and 40.
        LogUsageTime(60);
        LogUsageTime(3600);
        BYTE other[4] = {1, 2, 3, 4};
        CeLogData(TRUE, 0x0005, other, sizeof(other), 0, 0, 0, FALSE);
        LogUsageTime(0);
        // The tests go on to read, cut and overwrite the file, so logging to it ends here.
        ASSERT_TRUE(ce::SetEventLogPath(""));
    }

    static ToolResult Run(const std::vector<std::string>& args)
    {
        return RunTool(QZV_USAGE_TOOL, args);
    }

    TempDir m_dir;
    std::string m_path;
};

// The lines without their write times, for logs written just now.
std::vector<std::string> Untimed(std::vector<std::string> lines)
{
    for (std::string& line : lines) {
        // The summary line has no write time: find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find("  written "));
    }
    return lines;
}

TEST_F(QzvUsageTest, EachRecordShowsWhenItWasWritten)
{
    // The times are in microseconds: the last six digits, 123456, come out as .123, and 0 means
    // that no time was recorded.
    WriteBytes(m_path, LogHeader() + RecordBytes(0x0005, {1}, 1766584147123456) +
                           RecordBytes(0x0005, {2}, 0));
    const ToolResult result = Run({"--all", m_path});
    EXPECT_EQ(0, result.exitCode) << result.err;
    const auto lines = Lines(result.out);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("1  event 0x0005  1 bytes  written 2025-12-24T13:49:07.123Z", lines[0]);
    EXPECT_EQ("2  event 0x0005  1 bytes  written at no recorded time", lines[1]);

    // The platform stamps the driver's records with the time of writing.
    const auto before = std::chrono::system_clock::now();
    // The file exists by now, so these records are appended to the two made by hand. Without --all
    // those two are not listed, and the first line is the usage record of 60 s.
    WriteTypicalLog();
    const ToolResult typical = Run({m_path});
    const std::string first = Lines(typical.out).at(0);
    const size_t at = first.find("  written ");
    ASSERT_NE(std::string::npos, at) << first;
    std::tm stamp{};
    // The text starts 10 characters on, after the marker; strptime stops before the fraction, and
    // timegm takes the fields as UTC.
    ASSERT_NE(nullptr, strptime(first.c_str() + at + 10, "%Y-%m-%dT%H:%M:%S", &stamp)) << first;
    const auto written = std::chrono::system_clock::from_time_t(timegm(&stamp));
    // The fraction is lost, so the stamp can lie up to a second before the true time: written at
    // 7.95 s, it reads 7.
    EXPECT_LE(before - std::chrono::seconds(1), written);
    EXPECT_LE(written, std::chrono::system_clock::now());
}

TEST_F(QzvUsageTest, AGoodLogListsEveryUsageRecordAsValid)
{
    WriteTypicalLog();
    const ToolResult result = Run({m_path});
    EXPECT_EQ(0, result.exitCode);
    // The numbers count all records of the file, so the event that is not listed leaves a gap at
    // 3.
    EXPECT_EQ(std::vector<std::string>({
                  "1  usage  60 s (0:01:00)  valid",
                  "2  usage  3600 s (1:00:00)  valid",
                  "4  usage  0 s (0:00:00)  valid",
                  "3 usage records, 0 damaged; 3660 s (1:01:00) in the valid ones",
              }),
              Untimed(Lines(result.out)));
    EXPECT_EQ("", result.err);
}

TEST_F(QzvUsageTest, AllListsTheOtherRecordsToo)
{
    WriteTypicalLog();
    const ToolResult result = Run({"--all", m_path});
    EXPECT_EQ(0, result.exitCode);
    const auto lines = Untimed(Lines(result.out));
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("3  event 0x0005  4 bytes", lines[2]);
}

TEST_F(QzvUsageTest, AFlippedByteMakesThatRecordDamaged)
{
    WriteTypicalLog();
    const Bytes good = ReadBytes(m_path);
    // The second record's data starts after the file header, the first
    // record (24 + 16) and its own 24-byte header.
    const size_t second = 16 + 40 + 24;
    // The offsets touch the first byte, two bytes of the count of seconds, the byte at 8 and both
    // ends of the check word in bytes 12 to 15.
    for (size_t offset : {0u, 4u, 5u, 8u, 12u, 15u}) {
        SCOPED_TRACE("byte " + std::to_string(offset));
        Bytes damaged = good;
        damaged[second + offset] ^= 0x10;
        WriteBytes(m_path, damaged);
        const ToolResult result = Run({m_path});
        EXPECT_EQ(1, result.exitCode);
        const auto lines = Untimed(Lines(result.out));
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ("1  usage  60 s (0:01:00)  valid", lines[0]);
        EXPECT_NE(std::string::npos, lines[1].find("damaged")) << lines[1];
        EXPECT_EQ(0u, lines[1].find("2  usage  "));
        // The damaged 3600 s are left out of the sum, which is 60 + 0; the record is still counted
        // and listed.
        EXPECT_EQ("3 usage records, 1 damaged; 60 s (0:01:00) in the valid ones", lines[3]);
    }
}

// Every record of the usage event id counts once, as a valid usage record
// or as a damaged one, whatever its length or code.
struct OddRecord {
    const char* what;
    Bytes data;
    std::string line;  // the record's line, without its write time
};

// 16 bytes in the usage record's layout whose check holds, with any code.
Bytes CheckedRecord(uint32_t code, uint32_t seconds)
{
    Bytes data;
    PutLe(&data, code, 4);
    PutLe(&data, seconds, 4);
    PutLe(&data, 1, 4);
    PutLe(&data, 0, 4);
    const DWORD crc = ~UsageRecordCrc(data.data(), 16);
    for (int i = 0; i < 4; ++i) {
        data[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    return data;
}

TEST_F(QzvUsageTest, EveryUsageRecordCountsAsValidOrDamaged)
{
    ASSERT_EQ(UsageRecordCrc(CheckedRecord(225, 5).data(), 16), 0xFFFFFFFFu);
    const OddRecord cases[] = {
        {"eight bytes", Bytes(8, 0x11), "1  usage  damaged (8 bytes, not 16)"},
        {"no bytes", Bytes(), "1  usage  damaged (0 bytes, not 16)"},
        {"seventeen bytes", Bytes(17, 0), "1  usage  damaged (17 bytes, not 16)"},
        {"another code", CheckedRecord(7, 30), "1  usage  30 s (0:00:30)  damaged (code 7, not 225)"},
        {"a failed check", Bytes(16, 0), "1  usage  0 s (0:00:00)  damaged (check word does not match)"},
        {"a valid one", CheckedRecord(225, 30), "1  usage  30 s (0:00:30)  valid"},
    };
    for (const OddRecord& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(m_path, LogHeader() + RecordBytes(0x3FFF, c.data) + RecordBytes(0x0005, {1}));
        const ToolResult result = Run({m_path});
        const bool valid = c.line.find("valid") != std::string::npos;
        EXPECT_EQ(valid ? 0 : 1, result.exitCode);
        const auto lines = Untimed(Lines(result.out));
        ASSERT_EQ(2u, lines.size()) << result.out;
        EXPECT_EQ(c.line, lines[0]);
        EXPECT_EQ(0u, lines[1].find(valid ? "1 usage records, 0 damaged" : "1 usage records, 1 damaged")) << lines[1];
    }
}

// A report that cannot be written is no success.
TEST_F(QzvUsageTest, OutputThatCannotBeWrittenExitsWithThree)
{
    WriteTypicalLog();
    {
        FILE* pipe = ::popen((std::string(QZV_USAGE_TOOL) + " " + m_path + " 2>&1 >/dev/full; echo status=$?").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char chunk[256];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, got);
        }
        ::pclose(pipe);
        EXPECT_EQ("qzv-usage: cannot write to stdout: No space left on device\nstatus=3\n", out);
    }
}

struct Trouble {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    int exitCode;  // 2 for the command line, 3 for the file
};

TEST_F(QzvUsageTest, TroubleExitsWithTheSharedCodeAndSaysWhy)
{
    WriteTypicalLog();
    const Bytes good = ReadBytes(m_path);
    const std::string foreign = m_dir.File("foreign.log");
    WriteBytes(foreign, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 'e', 'c', 'h', 'o', '\n',
                         '\n', '\n'});
    const std::string truncated = m_dir.File("truncated.log");
    WriteBytes(truncated, Bytes(good.begin(), good.begin() + 16 + 40 + 30));
    const std::string version = m_dir.File("version.log");
    WriteBytes(version, LogHeader(9));
    const std::string missing = m_dir.File("missing.log");

    const Trouble cases[] = {
        {"missing file", {missing}, missing + ": cannot open: No such file or directory", 3},
        {"foreign file", {foreign}, foreign + ": not an event log (no QZVCELOG magic)", 3},
        {"other version", {version}, version + ": unsupported event-log version 9", 3},
        {"truncated record", {truncated}, truncated + ": record 2 at offset 56 is truncated", 3},
        {"no file", {}, "no event-log file given (see --help)", 2},
        {"two files", {m_path, m_path}, "more than one event-log file given (see --help)", 2},
        {"unknown option", {"--bogus", m_path}, "unknown option --bogus (see --help)", 2},
    };
    for (const Trouble& trouble : cases) {
        SCOPED_TRACE(trouble.what);
        const ToolResult result = Run(trouble.args);
        EXPECT_EQ(trouble.exitCode, result.exitCode);
        EXPECT_EQ(0u, result.err.find("qzv-usage: ")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(trouble.message)) << result.err;
    }
}

TEST_F(QzvUsageTest, ATruncatedLogStillShowsTheRecordsBeforeTheCut)
{
    WriteTypicalLog();
    const Bytes good = ReadBytes(m_path);
    WriteBytes(m_path, Bytes(good.begin(), good.end() - 1));
    const ToolResult result = Run({m_path});
    EXPECT_EQ(3, result.exitCode);
    const auto lines = Untimed(Lines(result.out));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("2  usage  3600 s (1:00:00)  valid", lines[1]);
}

TEST_F(QzvUsageTest, ALogWithoutUsageRecordsIsFine)
{
    WriteBytes(m_path, LogHeader() + RecordBytes(0x0005, {1}));
    const ToolResult result = Run({m_path});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("0 usage records, 0 damaged; 0 s (0:00:00) in the valid ones\n", result.out);
}

TEST_F(QzvUsageTest, HelpTellsTheUsageAndTheExitStatus)
{
    for (const char* option : {"--help", "-h"}) {
        const ToolResult result = Run({option});
        EXPECT_EQ(0, result.exitCode);
        EXPECT_EQ(0u, result.out.find("Usage: qzv-usage [--all] FILE\n"));
        EXPECT_NE(std::string::npos, result.out.find("Exit status (one table for every qzv program):\n  0  done: every usage record is valid"));
        EXPECT_EQ("", result.err);
    }
}

}  // namespace
