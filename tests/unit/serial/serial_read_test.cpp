// ReadFile on a port: the driver's "what is buffered, at once" time-outs,
// the receive buffer, and the other time-out combinations.
#include <future>

#include "serial_fixture.h"

namespace serial_test {
namespace {

using SerialReadTest = SerialTest;

// Checks what ReadFile returns on COM7: under different time-outs, with the test writing the
// device's bytes at the master end. Where data must already be buffered, Send waits until it has
// reached the slave side. Where a read must block, it runs on a second thread, and WaitBlocked
// comes before the plain Write, because the reader may take the bytes before they could be
// counted.
TEST_F(SerialReadTest, ReturnsAtOnceWithNothingWhenNothingIsBuffered)
{
    BOOL fOk = FALSE;
    EXPECT_EQ("", Read(16, &fOk));
    EXPECT_TRUE(fOk);
}

TEST_F(SerialReadTest, ReturnsWhatIsBufferedWhenLessThanAsked)
{
    m_pty.Send("abc");
    BOOL fOk = FALSE;
    EXPECT_EQ("abc", Read(5, &fOk));
    EXPECT_TRUE(fOk);
    EXPECT_EQ("", Read(5));
}

TEST_F(SerialReadTest, SingleByteReadsComeFromTheReceiveBuffer)
{
    std::string sent;
    for (int i = 0; i < 100; ++i) {
        // Bytes 0 to 99 include control characters such as carriage return and XON, so equality
        // also shows that the line passes them unchanged.
        sent += static_cast<char>(i);
    }
    m_pty.Send(sent);
    const uint64_t cReadsBefore = ce::test::SerialSyscallCount("sys.read");

    std::string got;
    for (int i = 0; i < 100; ++i) {
        got += Read(1);
    }
    EXPECT_EQ(sent, got);
    // The first one-byte read fetches all 100 bytes from the kernel, and the other 99 reads are
    // served from the receive buffer.
    EXPECT_EQ(1u, ce::test::SerialSyscallCount("sys.read") - cReadsBefore);
}

TEST_F(SerialReadTest, ZeroBytesAskedTouchesNothing)
{
    m_pty.Send("x");
    const uint64_t cReadsBefore = ce::test::SerialSyscallCount("sys.read");
    // Preset to 99 so that a zero must have been written by ReadFile.
    DWORD cbRead = 99;
    EXPECT_TRUE(ReadFile(m_hPort, nullptr, 0, &cbRead, nullptr));
    EXPECT_EQ(0u, cbRead);
    EXPECT_EQ(cReadsBefore, ce::test::SerialSyscallCount("sys.read"));
    EXPECT_EQ("x", Read(1));
}

TEST_F(SerialReadTest, AllZeroTimeoutsWaitForEveryByteAsked)
{
    // Zero in every field means no limit, so the read has to go on past "ab" until it has all four
    // bytes.
    SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0});
    auto reader = std::async(std::launch::async, [this] { return Read(4); });
    ASSERT_TRUE(WaitBlocked());
    m_pty.Write("ab");
    m_pty.Write("cd");
    EXPECT_EQ("abcd", reader.get());
}

TEST_F(SerialReadTest, FirstByteTimeoutEndsWithTheFirstBytesThatCome)
{
    // With MAXDWORD in the first two fields, the third limits the wait for the first byte, here 60
    // seconds. The read then ends with "xy", though ten bytes were asked for.
    SetTimeouts(COMMTIMEOUTS{MAXDWORD, MAXDWORD, 60000, 0, 0});
    auto reader = std::async(std::launch::async, [this] { return Read(10); });
    ASSERT_TRUE(WaitBlocked());
    m_pty.Write("xy");
    EXPECT_EQ("xy", reader.get());
}

TEST_F(SerialReadTest, TotalTimeoutEndsWithFewerBytes)
{
    // The total limit is 20 ms whatever the size, as the per-byte part is 0. Running out of time
    // is a success with three of the ten bytes.
    SetTimeouts(COMMTIMEOUTS{0, 0, 20, 0, 0});
    m_pty.Send("abc");
    BOOL fOk = FALSE;
    EXPECT_EQ("abc", Read(10, &fOk));
    EXPECT_TRUE(fOk);
}

TEST_F(SerialReadTest, IntervalTimeoutEndsAfterSilenceFollowingData)
{
    // No total limit: without data the read would wait for ever; after the
    // first bytes 10 ms of silence end it.
    SetTimeouts(COMMTIMEOUTS{10, 0, 0, 0, 0});
    auto reader = std::async(std::launch::async, [this] { return Read(10); });
    ASSERT_TRUE(WaitBlocked());
    // Sent in one write, because a pause of more than 10 ms between the two bytes could end the
    // read after "a".
    m_pty.Write("ab");
    EXPECT_EQ("ab", reader.get());
}

TEST_F(SerialReadTest, PurgeRxClearDropsBufferedAndKernelBytes)
{
    m_pty.Send("abc");
    EXPECT_EQ("a", Read(1));  // "bc" now wait in the receive buffer
    m_pty.Send("def");        // and these in the kernel
    ASSERT_TRUE(PurgeComm(m_hPort, PURGE_RXCLEAR));
    // Had only one of the two places been purged, "bc" or "def" would turn up here.
    EXPECT_EQ("", Read(10));
    m_pty.Send("g");
    EXPECT_EQ("g", Read(10));
}

TEST_F(SerialReadTest, PurgeRxAbortEndsABlockedRead)
{
    SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0});
    auto reader = std::async(std::launch::async, [this] {
        DWORD cbRead = 0;
        char ab[8];
        const BOOL fOk = ReadFile(m_hPort, ab, sizeof ab, &cbRead, nullptr);
        // The last error belongs to the thread that made the call, so it is fetched here and not
        // after get().
        return std::make_tuple(fOk, GetLastError(), std::string(ab, cbRead));
    });
    ASSERT_TRUE(WaitBlocked());
    // Once the reader has read "ab" and found nothing more, it blocks again.
    const uint64_t cReads = ce::test::SerialSyscallCount("sys.read");
    m_pty.Write("ab");
    ASSERT_TRUE(WaitUntil([&] { return ce::test::SerialSyscallCount("sys.read") >= cReads + 2; }));
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(PurgeComm(m_hPort, PURGE_RXABORT));
    auto [fOk, dwError, bytes] = reader.get();
    EXPECT_FALSE(fOk);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), dwError);
    EXPECT_EQ("ab", bytes) << "what was read before the abort is reported";
}

TEST_F(SerialReadTest, AHungUpLineReadsAsSilence)
{
    // Closing the master hangs up the slave; the read must then neither fail nor block, but
    // succeed with no bytes.
    m_pty.CloseMaster();
    BOOL fOk = FALSE;
    EXPECT_EQ("", Read(4, &fOk));
    EXPECT_TRUE(fOk);
}

TEST_F(SerialReadTest, ReadNeedsReadAccess)
{
    ASSERT_TRUE(CloseHandle(m_hPort));
    // The handle is valid but opened for writing only, so the refusal comes from ReadFile and not
    // from the open.
    m_hPort = CreateFileW(kPort, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, m_hPort);
    char ab[4];
    DWORD cbRead = 0;
    EXPECT_FALSE(ReadFile(m_hPort, ab, sizeof ab, &cbRead, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

}  // namespace
}  // namespace serial_test
