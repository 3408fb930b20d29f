// WaitCommEvent: data, the wake-up by SetCommMask that is never lost, and
// the end of a blocked call by CloseHandle.
#include <dirent.h>

#include <future>
#include <tuple>

#include "ce/src/object.h"
#include "serial_fixture.h"

namespace serial_test {
namespace {

struct WaitResult {
    BOOL fOk;
    DWORD dwMask;
    DWORD dwError;
};

class SerialWaitTest : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
        ASSERT_EQ(0u, Wait().dwMask) << "the mask set above left its wake-up pending";
    }

    WaitResult Wait()
    {
        WaitResult result{FALSE, 0xDEAD, 0};
        result.fOk = WaitCommEvent(m_hPort, &result.dwMask, nullptr);
        result.dwError = GetLastError();
        return result;
    }

    std::future<WaitResult> WaitInThread()
    {
        return std::async(std::launch::async, [this] { return Wait(); });
    }
};

TEST_F(SerialWaitTest, EndsWithRxCharWhenDataArrives)
{
    auto waiter = WaitInThread();
    ASSERT_TRUE(WaitBlocked());
    m_pty.Write("A");
    const WaitResult result = waiter.get();
    EXPECT_TRUE(result.fOk);
    EXPECT_EQ(EV_RXCHAR, result.dwMask);
    EXPECT_EQ("A", Read(4));
}

TEST_F(SerialWaitTest, EndsWithAnEmptyMaskWhenAnotherThreadSetsTheMask)
{
    auto waiter = WaitInThread();
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    const WaitResult result = waiter.get();
    EXPECT_TRUE(result.fOk);
    EXPECT_EQ(0u, result.dwMask);
}

TEST_F(SerialWaitTest, ASetCommMaskBeforeTheWaitEndsTheNextWaitOnly)
{
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    const WaitResult first = Wait();
    EXPECT_TRUE(first.fOk);
    EXPECT_EQ(0u, first.dwMask);

    // Consumed: the following wait blocks until there is data.
    auto waiter = WaitInThread();
    ASSERT_TRUE(WaitBlocked());
    m_pty.Write("B");
    EXPECT_EQ(EV_RXCHAR, waiter.get().dwMask);
}

TEST_F(SerialWaitTest, EndsAtOnceWhenDataIsAlreadyBuffered)
{
    m_pty.Send("xyz");
    EXPECT_EQ(EV_RXCHAR, Wait().dwMask) << "bytes in the kernel";
    EXPECT_EQ("x", Read(1));
    ASSERT_EQ(0, Pty::Pending(m_pty.Slave()));
    EXPECT_EQ(EV_RXCHAR, Wait().dwMask) << "bytes in the receive buffer only";
}

TEST_F(SerialWaitTest, AMaskWithoutRxCharIgnoresData)
{
    ASSERT_TRUE(SetCommMask(m_hPort, EV_CTS));
    ASSERT_EQ(0u, Wait().dwMask);
    m_pty.Send("d");
    auto waiter = WaitInThread();
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    EXPECT_EQ(0u, waiter.get().dwMask);
    EXPECT_EQ(EV_RXCHAR, Wait().dwMask);
}

TEST_F(SerialWaitTest, AnEmptyMaskCannotBeWaitedFor)
{
    ASSERT_TRUE(SetCommMask(m_hPort, 0));
    EXPECT_EQ(0u, Wait().dwMask) << "the wake-up comes first";
    const WaitResult result = Wait();
    EXPECT_FALSE(result.fOk);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), result.dwError);
}

TEST_F(SerialWaitTest, AHungUpLineDoesNotLookLikeData)
{
    m_pty.CloseMaster();
    auto waiter = WaitInThread();
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    const WaitResult result = waiter.get();
    EXPECT_TRUE(result.fOk);
    EXPECT_EQ(0u, result.dwMask);
}

TEST_F(SerialWaitTest, OverlappedWaitsAreRefused)
{
    DWORD dwMask = 0;
    EXPECT_FALSE(WaitCommEvent(m_hPort, &dwMask, reinterpret_cast<LPOVERLAPPED>(&dwMask)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

// Each blocked call, in a thread, ended by CloseHandle.
struct BlockedCall {
    const char* pszName;
    COMMTIMEOUTS timeouts;
    bool fFillLine;  // first fill what the line can take, so a write blocks
    std::function<BOOL(HANDLE)> call;
};

class SerialCloseTest : public SerialTest, public ::testing::WithParamInterface<BlockedCall> {};

TEST_P(SerialCloseTest, CloseHandleEndsTheBlockedCallWithFailure)
{
    const BlockedCall& blocked = GetParam();
    SetTimeouts(blocked.timeouts);
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    DWORD dwMask = 0;
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));  // takes the wake-up
    if (blocked.fFillLine) {
        SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 1});
        static char ab[65536];
        DWORD cbWritten = 1;
        while (cbWritten != 0) {
            ASSERT_TRUE(WriteFile(m_hPort, ab, sizeof ab, &cbWritten, nullptr));
        }
        SetTimeouts(blocked.timeouts);
    }
    const HANDLE hPort = m_hPort;
    auto caller = std::async(std::launch::async, [&] {
        const BOOL fOk = blocked.call(hPort);
        return std::make_pair(fOk, GetLastError());
    });
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = INVALID_HANDLE_VALUE;
    const auto [fOk, dwError] = caller.get();
    EXPECT_FALSE(fOk);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), dwError);
}

BOOL BlockedRead(HANDLE h)
{
    char ab[4];
    DWORD cb = 0;
    return ReadFile(h, ab, sizeof ab, &cb, nullptr);
}

BOOL BlockedWrite(HANDLE h)
{
    static const char ab[4096] = {};
    DWORD cb = 0;
    return WriteFile(h, ab, sizeof ab, &cb, nullptr);
}

BOOL BlockedWait(HANDLE h)
{
    DWORD dwMask = 0;
    return WaitCommEvent(h, &dwMask, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SerialCloseTest,
    ::testing::Values(BlockedCall{"WaitCommEvent", DriverTimeouts(), false, BlockedWait},
                      BlockedCall{"ReadFile", {0, 0, 0, 0, 0}, false, BlockedRead},
                      BlockedCall{"WriteFile", {0, 0, 0, 0, 0}, true, BlockedWrite}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Descriptors of this process open on a path.
int OpenDescriptorsOn(const std::string& path)
{
    int count = 0;
    DIR* pDir = ::opendir("/proc/self/fd");
    if (!pDir) {
        return -1;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        char szTarget[256] = {};
        const std::string link = std::string("/proc/self/fd/") + pEntry->d_name;
        const ssize_t cb = ::readlink(link.c_str(), szTarget, sizeof szTarget - 1);
        if (cb > 0 && path == szTarget) {
            ++count;
        }
    }
    ::closedir(pDir);
    return count;
}

TEST_F(SerialTest, TheLineStaysOpenUntilTheLastCallInProgressHasReturned)
{
    // The test itself holds the slave end once; the port is the second.
    ASSERT_EQ(2, OpenDescriptorsOn(m_pty.SlavePath()));
    auto inProgress = ce::detail::LookupHandle(m_hPort);  // as a call in progress does
    ASSERT_TRUE(inProgress);
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = INVALID_HANDLE_VALUE;
    EXPECT_EQ(2, OpenDescriptorsOn(m_pty.SlavePath()));

    auto file = std::dynamic_pointer_cast<ce::detail::FileObject>(inProgress);
    ASSERT_TRUE(file && file->AsCommPort());
    DCB dcb = {};
    EXPECT_FALSE(file->AsCommPort()->GetState(&dcb)) << "calls after the close fail";
    file.reset();
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    inProgress.reset();
    EXPECT_EQ(1, OpenDescriptorsOn(m_pty.SlavePath()));
}

TEST_F(SerialTest, ABlockedReadEndedByCloseDoesNotReadFromTheNextPort)
{
    SetTimeouts(COMMTIMEOUTS{0, 0, 0, 0, 0});
    auto oldReader = std::async(std::launch::async, [this] { return Read(3); });
    ASSERT_TRUE(WaitBlocked());
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = INVALID_HANDLE_VALUE;

    Pty next;
    ASSERT_TRUE(ce::SetSerialPortPath("COM8:", next.SlavePath()));
    HANDLE hNext = OpenPort(u"COM8:");
    ASSERT_NE(INVALID_HANDLE_VALUE, hNext);
    next.Send("new");
    EXPECT_EQ("", oldReader.get());
    char ab[8];
    DWORD cb = 0;
    COMMTIMEOUTS timeouts = DriverTimeouts();
    ASSERT_TRUE(SetCommTimeouts(hNext, &timeouts));
    ASSERT_TRUE(ReadFile(hNext, ab, sizeof ab, &cb, nullptr));
    EXPECT_EQ("new", std::string(ab, cb));
    CloseHandle(hNext);
}

}  // namespace
}  // namespace serial_test
