// WaitCommEvent: data, the wake-up by SetCommMask that is never lost, and
// the end of a blocked call by CloseHandle.
#include <dirent.h>

#include <condition_variable>
#include <future>
#include <mutex>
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

// A request announced while the dispatch thread is busy costs neither side
// a system call: the flag is left for the next wait, which takes it at once.
TEST_F(SerialWaitTest, ASetCommMaskWithNoWaitBlockedMakesNoSystemCall)
{
    const auto syscalls = [] {
        uint64_t c = 0;
        for (const char* pszName : {"sys.eventfd", "sys.poll", "sys.read", "sys.write"}) {
            c += ce::test::SerialSyscallCount(pszName);
        }
        return c;
    };
    const uint64_t cBefore = syscalls();
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    const WaitResult result = Wait();
    EXPECT_TRUE(result.fOk);
    EXPECT_EQ(0u, result.dwMask);
    EXPECT_EQ(cBefore, syscalls());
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

// The dispatch thread's pattern: wait, read what is buffered, wait again,
// while another thread keeps ending its waits and the device keeps sending.
// Each SetCommMask ends exactly one wait with an empty mask, wherever the
// waiter is when it comes, and no byte is lost, doubled or reordered.
TEST_F(SerialWaitTest, NoWakeUpIsLostWhileDataFlows)
{
    constexpr int kRounds = 10000;
    std::string sent;
    for (int i = 0; i < 20000; ++i) {
        sent += static_cast<char>(i * 7 + i / 256);
    }
    std::mutex mutex;
    std::condition_variable changed;
    int cWakes = 0;
    std::string received;

    auto waiter = std::async(std::launch::async, [&] {
        for (;;) {
            const WaitResult result = Wait();
            if (!result.fOk) {
                return result.dwError;
            }
            // What is left in the buffer ends the next wait at once; after an
            // empty mask the waiter goes straight back, to meet the next
            // SetCommMask as close to the start of its wait as it can.
            const std::string bytes = result.dwMask == EV_RXCHAR ? Read(512) : std::string();
            std::lock_guard<std::mutex> lock(mutex);
            received += bytes;
            cWakes += result.dwMask == 0 ? 1 : 0;
            changed.notify_all();
        }
    });
    auto device = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < sent.size(); i += 100) {
            m_pty.Write(sent.substr(i, 100));
        }
    });
    const auto waitFor = [&](const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    };
    // A failure goes on to the close, which ends the waiter.
    for (int i = 1; i <= kRounds; ++i) {
        if (!SetCommMask(m_hPort, EV_RXCHAR) || !waitFor([&] { return cWakes >= i; })) {
            ADD_FAILURE() << "wake-up " << i << " was lost";
            break;
        }
    }
    device.get();  // the line buffers all of it, read or not
    EXPECT_TRUE(waitFor([&] { return received.size() >= sent.size(); }));

    // The waiter uses m_hPort itself: it is forgotten once the waiter is done.
    ASSERT_TRUE(CloseHandle(m_hPort));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    m_hPort = INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(kRounds, cWakes);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

// A close that comes at any moment of such a loop, blocked or not, ends it
// with failure and leaves no call behind.
TEST_F(SerialTest, ACloseAtAnyMomentEndsAWaitAndReadLoop)
{
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = INVALID_HANDLE_VALUE;
    for (int round = 0; round < 1000; ++round) {
        const HANDLE hPort = OpenPort(kPort);
        ASSERT_NE(INVALID_HANDLE_VALUE, hPort) << GetLastError();
        COMMTIMEOUTS timeouts = DriverTimeouts();
        ASSERT_TRUE(SetCommTimeouts(hPort, &timeouts));
        ASSERT_TRUE(SetCommMask(hPort, EV_RXCHAR));
        auto loop = std::async(std::launch::async, [hPort] {
            for (;;) {
                DWORD dwMask = 0;
                if (!WaitCommEvent(hPort, &dwMask, nullptr)) {
                    return GetLastError();
                }
                char ab[64];
                DWORD cb = 0;
                if (!ReadFile(hPort, ab, sizeof ab, &cb, nullptr)) {
                    return GetLastError();
                }
            }
        });
        if (round % 2 == 1) {
            m_pty.Write("data");
        }
        ASSERT_TRUE(CloseHandle(hPort));
        ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(10)))
            << "round " << round;
        const DWORD dwError = loop.get();
        EXPECT_TRUE(dwError == ERROR_OPERATION_ABORTED || dwError == ERROR_INVALID_HANDLE)
            << dwError;
        EXPECT_EQ(0, ce::test::SerialWaitsInProgress("COM7:"));
    }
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
