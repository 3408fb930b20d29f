// Kernel debug output: captures, sinks and whole lines across threads.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <set>

#include "platform_fixture.h"

namespace {

using DebugOutputTest = PlatformTest;

// Prints lines with NKDbgPrintfW and checks what reaches the captures, the file sink and the
// listeners. A capture or listener gets lines only while it lives, and a file sink until it is
// replaced or closed. Captures keep the text with its CR LF while the file holds bare line feeds,
// so one printed line is expected in two forms.
TEST_F(DebugOutputTest, CaptureKeepsLinesExactlyAsUtf8WithCrLf)
{
    ce::DebugCapture capture;
    NKDbgPrintfW(u" +++ %s +++\r\n", u"HCI_OpenConnection");
    // U+00E9 becomes two bytes in UTF-8, C3 A9, and %08x pads the 5 to eight digits.
    NKDbgPrintfW(u"caf\u00e9 (0x%08x)\r\n", 5u);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{" +++ HCI_OpenConnection +++\r\n",
                                                         "caf\xc3\xa9 (0x00000005)\r\n"}));
    // The line holds "+++" twice, yet the count is 1: it is lines that are counted, not
    // occurrences.
    EXPECT_EQ(capture.Count("+++"), 1u);
    EXPECT_TRUE(capture.Contains("0x00000005"));
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(DebugOutputTest, NestedCapturesSeeLinesFromTheirCreationOn)
{
    ce::DebugCapture outer;
    NKDbgPrintfW(u"one\r\n");
    {
        ce::DebugCapture inner;
        NKDbgPrintfW(u"two\r\n");
        EXPECT_EQ(inner.Lines(), (std::vector<std::string>{"two\r\n"}));
    }
    NKDbgPrintfW(u"three\r\n");
    // The inner capture takes nothing away from the outer one, which has "two" as well.
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"one\r\n", "two\r\n", "three\r\n"}));
}

TEST_F(DebugOutputTest, LongLinesAreCutAt1023Characters)
{
    ce::DebugCapture capture;
    // With the CR LF this makes 2002 characters; the cut at 1023 takes the line end away too, so
    // the expected text has none.
    std::u16string longText(2000, u'x');
    NKDbgPrintfW(u"%s\r\n", longText.c_str());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], std::string(1023, 'x'));
}

// Owns an existing, empty file with a unique name and removes it at the end of the scope. The sink
// opens it by path, so no descriptor is kept.
class TempFile {
public:
    TempFile()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ce_debug_XXXXXX").string();
        // mkstemp replaces the X's in pattern itself, so the final name is known only after this
        // call.
        int fd = mkstemp(pattern.data());
        if (fd >= 0) {
            close(fd);
        }
        path = pattern;
    }
    ~TempFile() { std::filesystem::remove(path); }
    // getline strips the line feed only; a carriage return in the file would stay in the line and
    // show up in a comparison.
    std::vector<std::string> Lines() const
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string Text() const
    {
        // Binary mode gives the bytes as they are in the file, so the line ends can be compared
        // exactly.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path;
};

TEST_F(DebugOutputTest, FileSinkAppendsWithLineFeeds)
{
    TempFile file;
    ASSERT_TRUE(ce::SetDebugSinkFile(file.path));
    NKDbgPrintfW(u"ERROR: HCI!RunScript: x\r\n");
    // A line may come in pieces: this text and the line end printed next make one line in the
    // file.
    NKDbgPrintfW(u"no end");
    NKDbgPrintfW(u"\r\n");
    ce::SetDebugSinkNone();
    NKDbgPrintfW(u"dropped\r\n");
    EXPECT_EQ(file.Text(), "ERROR: HCI!RunScript: x\nno end\n");
    EXPECT_FALSE(ce::SetDebugSinkFile("/nonexistent-folder/x.log"));
}

// Closing a file sink tells whether every line reached the file; the
// caller's errno survives the printing.
TEST_F(DebugOutputTest, ClosingAFileSinkTellsItsFirstFailure)
{
    TempFile file;
    ASSERT_TRUE(ce::SetDebugSinkFile(file.path));
    NKDbgPrintfW(u"kept\r\n");
    EXPECT_EQ(ce::CloseDebugSinkFile(), "");
    NKDbgPrintfW(u"after the close\r\n");
    EXPECT_EQ(file.Text(), "kept\n");

    // /dev/full can be opened, but each write to it fails with ENOSPC.
    ASSERT_TRUE(ce::SetDebugSinkFile("/dev/full"));
    // EAGAIN differs from the ENOSPC of the failed write, so an errno that the printing overwrote
    // would be noticed.
    errno = EAGAIN;
    NKDbgPrintfW(u"lost\r\n");
    EXPECT_EQ(errno, EAGAIN);
    NKDbgPrintfW(u"lost too\r\n");
    // Two lines were lost, but closing gives a single message, and the close after it has nothing
    // left to tell.
    EXPECT_EQ(ce::CloseDebugSinkFile(), std::strerror(ENOSPC));
    EXPECT_EQ(ce::CloseDebugSinkFile(), "");  // no file any more
}

TEST_F(DebugOutputTest, LinesReachEveryTakerAsSinksAndCapturesComeAndGo)
{
    TempFile file;
    NKDbgPrintfW(u"nobody\r\n");  // the fixture's sink drops it, and no capture lives
    {
        ce::DebugCapture capture;
        ASSERT_TRUE(ce::SetDebugSinkFile(file.path));
        NKDbgPrintfW(u"both\r\n");
        ce::SetDebugSinkNone();
        NKDbgPrintfW(u"capture %d\r\n", 1);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"both\r\n", "capture 1\r\n"}));
    }
    NKDbgPrintfW(u"nobody again\r\n");
    // Opening the same file again must append; if it were emptied, "both" would be missing at the
    // end.
    ASSERT_TRUE(ce::SetDebugSinkFile(file.path));
    NKDbgPrintfW(u"file\r\n");
    ce::DebugCapture late;
    NKDbgPrintfW(u"last\r\n");
    EXPECT_EQ(late.Lines(), (std::vector<std::string>{"last\r\n"}));
    // Read while the sink is still open, so a line must be in the file by the time its print
    // returns.
    EXPECT_EQ(file.Text(), "both\nfile\nlast\n");
}

TEST_F(DebugOutputTest, LinesOfManyThreadsNeverInterleave)
{
    TempFile file;
    ASSERT_TRUE(ce::SetDebugSinkFile(file.path));
    ce::DebugCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter, from 'a' for 0 to 'h' for 7, so a line mixed from
            // two threads matches no expected line.
            std::u16string filler(100, static_cast<char16_t>(u'a' + t));
            for (int i = 0; i < kLines; ++i) {
                NKDbgPrintfW(u"thread %d line %d %s\r\n", t, i, filler.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The file is let go before it is read; the joins above make sure that no thread is still
    // printing.
    ce::SetDebugSinkNone();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(100, static_cast<char>('a' + t)));
        }
    }
    auto captured = capture.Lines();
    // Sizes are compared as well as contents, since a set hides duplicates: 8 * 200 gives 1600
    // lines, and one printed twice would show only in the count.
    ASSERT_EQ(captured.size(), expected.size());
    std::set<std::string> seen;
    for (const std::string& line : captured) {
        ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
        seen.insert(line.substr(0, line.size() - 2));
    }
    EXPECT_EQ(seen, expected);
    auto written = file.Lines();
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), expected);
    EXPECT_EQ(written.size(), expected.size());
}

// A listener sees each line with its writer's thread id, stamped in the
// order written, even with the sink dropping lines; after it goes, nothing.
TEST_F(DebugOutputTest, ListenersGetEachLineWithItsThreadAndTimeInOrder)
{
    struct Heard {
        std::string text;
        uint32_t threadId;
        std::chrono::system_clock::time_point at;
    };
    std::vector<Heard> heard;  // written under the output's lock
    // Declared after heard, so it is destroyed first and cannot call into a dead vector if an
    // assertion leaves the test early. The optional lets the listener end in mid-test.
    std::optional<ce::DebugListener> listener;
    listener.emplace([&heard](const ce::DebugLine& line) { heard.push_back({line.text, line.threadId, line.at}); });
    const auto before = std::chrono::system_clock::now();
    NKDbgPrintfW(u"main %d\r\n", 1);
    uint32_t workerId = 0;
    std::thread worker([&workerId] {
        workerId = GetCurrentThreadId();
        NKDbgPrintfW(u"worker\r\n");
    });
    // Joining before the next print fixes the worker's line as the second of three, and makes
    // workerId ready to be read.
    worker.join();
    NKDbgPrintfW(u"main %d\r\n", 2);
    listener.reset();
    NKDbgPrintfW(u"unheard\r\n");

    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].text, "main 1\r\n");
    EXPECT_EQ(heard[1].text, "worker\r\n");
    EXPECT_EQ(heard[0].threadId, GetCurrentThreadId());
    EXPECT_EQ(heard[2].threadId, GetCurrentThreadId());
    EXPECT_EQ(heard[1].threadId, workerId);
    EXPECT_NE(workerId, GetCurrentThreadId());
    // Equal times are allowed, as two lines may fall within one tick of the clock.
    EXPECT_LE(before, heard[0].at);
    EXPECT_LE(heard[0].at, heard[1].at);
    EXPECT_LE(heard[1].at, heard[2].at);
}

}  // namespace
