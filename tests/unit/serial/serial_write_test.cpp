// WriteFile on a port: everything when the line takes it, a short count
// (no error) when the write time-out passes, failure on a real error.
#include <future>

#include "serial_fixture.h"

namespace serial_test {
namespace {

// Tests read GetLastError after Write returns, so the helper must make no call after WriteFile
// that could change it.
class SerialWriteTest : public SerialTest {
protected:
    // WriteFile; the count written.
    DWORD Write(const std::string& bytes, BOOL* pfOk = nullptr)
    {
        // A value no test expects, so a WriteFile that leaves the count unset is noticed.
        DWORD cbWritten = 0xDEAD;
        const BOOL fOk = WriteFile(m_hPort, bytes.data(), static_cast<DWORD>(bytes.size()),
                                   &cbWritten, nullptr);
        if (pfOk) {
            *pfOk = fOk;
        }
        return cbWritten;
    }
};

TEST_F(SerialWriteTest, WritesEveryByteWhenTheLineTakesThem)
{
    BOOL fOk = FALSE;
    EXPECT_EQ(5u, Write("hello", &fOk));
    EXPECT_TRUE(fOk);
    // Bytes may take a moment to cross the pseudo-terminal; waiting for all five keeps Receive
    // from returning only some of them.
    ASSERT_TRUE(WaitUntil([&] { return Pty::Pending(m_pty.Master()) == 5; }));
    EXPECT_EQ("hello", m_pty.Receive());
}

TEST_F(SerialWriteTest, TimesOutWithFewerBytesWhenTheOtherSideDoesNotRead)
{
    // The write multiplier is 0, so the limit is 20 ms for any length. 256 KiB is more than the
    // line buffers while nobody reads the master, so the write stops part way.
    SetTimeouts(COMMTIMEOUTS{MAXDWORD, MAXDWORD, 0, 0, 20});
    const std::string big(256 * 1024, 'x');
    BOOL fOk = FALSE;
    const DWORD cbWritten = Write(big, &fOk);
    EXPECT_TRUE(fOk);
    EXPECT_GT(cbWritten, 0u);
    EXPECT_LT(cbWritten, big.size());

    // The line is full now: the next write gets nothing out, and says so.
    EXPECT_EQ(0u, Write("more", &fOk));
    EXPECT_TRUE(fOk);

    // Exactly the bytes reported went out.
    std::string received;
    // Each round of the condition takes bytes off the line, so it must keep what it reads.
    ASSERT_TRUE(WaitUntil([&] {
        received += m_pty.Receive();
        return received.size() >= cbWritten;
    }));
    EXPECT_EQ(cbWritten, received.size());
}

TEST_F(SerialWriteTest, NoWriteTimeoutsWaitUntilEveryByteIsOut)
{
    SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0});
    const std::string big(256 * 1024, 'y');
    // Needs its own thread: the write cannot finish until this one has drained the line.
    auto writer = std::async(std::launch::async, [&] { return Write(big); });
    std::string received;
    ASSERT_TRUE(WaitUntil([&] {
        received += m_pty.Receive();
        return received.size() >= big.size();
    }));
    EXPECT_EQ(big.size(), writer.get());
    EXPECT_EQ(big, received);
}

TEST_F(SerialWriteTest, PurgeTxAbortEndsABlockedWrite)
{
    SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0});
    const std::string big(256 * 1024, 'z');
    auto writer = std::async(std::launch::async, [&] {
        BOOL fOk = TRUE;
        const DWORD cb = Write(big, &fOk);
        // The last error belongs to the thread, so it has to be taken here and not after get().
        return std::make_tuple(fOk, GetLastError(), cb);
    });
    // Without this the purge could come before the write, find nothing to abort and leave get()
    // waiting for ever, as no time-out is set and nobody reads the master.
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(PurgeComm(m_hPort, PURGE_TXABORT));
    const auto [fOk, dwError, cbWritten] = writer.get();
    EXPECT_FALSE(fOk);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), dwError);
    EXPECT_GT(cbWritten, 0u) << "what went out before the abort is reported";
    EXPECT_LT(cbWritten, big.size());
}

TEST_F(SerialWriteTest, AHungUpLineFailsTheWrite)
{
    m_pty.CloseMaster();
    BOOL fOk = TRUE;
    Write("lost", &fOk);
    EXPECT_FALSE(fOk);
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
}

TEST_F(SerialWriteTest, WriteNeedsWriteAccess)
{
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = CreateFileW(kPort, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, m_hPort);
    BOOL fOk = TRUE;
    // The count is 0 and not the 0xDEAD that Write starts with: a refused write still sets it.
    EXPECT_EQ(0u, Write("x", &fOk));
    EXPECT_FALSE(fOk);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

}  // namespace
}  // namespace serial_test
