// The in-memory serial port keeps the pty port's promises: one-byte reads
// of what was fed, WaitCommEvent woken by data, by SetCommMask (also one
// made before the wait) and by the close, purge, and writes the
// controller's end sees.
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/memory_serial.h"
#include "ce/host/testing.h"
#include "support/wait_until.h"

namespace {

using qzv::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

// Drives an in-memory serial line from both ends: the tests call the Win32 comm functions on a
// handle to the port, while m_line feeds bytes, takes what was written and counts blocked calls.
// SetUp registers the port before opening it, because the open goes by name, and TearDown closes
// the handle before the platform is reset. For blocking calls, Blocked starts the call on a second
// thread, the test thread wakes it, and Returns confirms that it ended before its result is taken.
// SetCommMask leaves a wake-up pending, so a test that needs WaitCommEvent to block takes that one
// first with an extra wait.
class MemorySerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::test::ResetPlatform();
        m_line = ce::RegisterMemorySerialPort("com7:");
        ASSERT_NE(m_line, nullptr);
        m_hPort = Open();
        ASSERT_NE(m_hPort, INVALID_HANDLE_VALUE);
        // The fields are read interval, read multiplier, read constant, write multiplier and write
        // constant. These read values make a read of an empty line return at once with no bytes;
        // tests that need a blocking read set their own. A write of 4 bytes gets 4 * 1 + 100 = 104
        // ms.
        COMMTIMEOUTS atOnce = {MAXDWORD, MAXDWORD, 0, 1, 100};
        ASSERT_TRUE(SetCommTimeouts(m_hPort, &atOnce));
    }
    void TearDown() override
    {
        // The handle is invalid when the open in SetUp failed, or when a test closed it itself and
        // marked it so.
        if (m_hPort != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hPort);  // ends any call a failed expectation left blocked
        }
        ce::test::ResetPlatform();
    }
    // The port is registered as "com7:" and opened as "COM7:", so each open also shows that the
    // lookup ignores case. The default share mode 0 asks for exclusive use. On failure the result
    // is INVALID_HANDLE_VALUE and the reason stays in GetLastError.
    static HANDLE Open(DWORD dwShare = 0)
    {
        return CreateFileW(u"COM7:", GENERIC_READ | GENERIC_WRITE, dwShare, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    // Runs the call on another thread and waits until it blocks on the line.
    template <class F>
    std::future<BOOL> Blocked(F call)
    {
        // The async policy forces a new thread. With the default policy the call could be deferred
        // until get(), and the count of blocked calls would not rise.
        auto result = std::async(std::launch::async, call);
        // The count must be exactly 1, so this helper suits one blocked call at a time; the close
        // test has two and counts them itself. EXPECT is used because ASSERT cannot return from a
        // function with a result.
        EXPECT_TRUE(WaitUntil([&] { return m_line->WaitsInProgress() == 1; }));
        return result;
    }
    // Waits up to ten seconds and leaves the result in the future, so the caller can still call
    // get() once. False means that the call is still blocked.
    static bool Returns(std::future<BOOL>& result)
    {
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    // The controller's end of the line. Registration gives null when the name is already taken, so
    // SetUp asserts on it before any use.
    std::shared_ptr<ce::MemorySerialLine> m_line;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
};

TEST_F(MemorySerialTest, ReadsWhatWasFedOneByteAtATime)
{
    m_line->Feed({0x04, 0x0E});
    BYTE b = 0;
    DWORD cb = 0;
    ASSERT_TRUE(ReadFile(m_hPort, &b, 1, &cb, nullptr));
    EXPECT_EQ(cb, 1u);
    EXPECT_EQ(b, 0x04);
    ASSERT_TRUE(ReadFile(m_hPort, &b, 1, &cb, nullptr));
    EXPECT_EQ(b, 0x0E);
    // A read of the empty line succeeds with a count of 0, so the count, not the return value,
    // tells the caller that no byte came.
    ASSERT_TRUE(ReadFile(m_hPort, &b, 1, &cb, nullptr));
    EXPECT_EQ(cb, 0u) << "nothing left: the read returns at once, empty";
    EXPECT_EQ(m_line->Unread(), 0u);
}

TEST_F(MemorySerialTest, ReadWithATotalTimeoutWaitsForTheByte)
{
    // The read may last 0 * 1 + 10000 ms, so it blocks on the empty line. If it ended by that
    // time-out instead of by the fed byte, cb would be 0 and the check below would fail.
    COMMTIMEOUTS total = {0, 0, 10000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(m_hPort, &total));
    BYTE b = 0;
    DWORD cb = 0;
    auto read = Blocked([&] { return ReadFile(m_hPort, &b, 1, &cb, nullptr); });
    m_line->Feed({0x42});
    ASSERT_TRUE(Returns(read));
    EXPECT_TRUE(read.get());
    EXPECT_EQ(cb, 1u);
    EXPECT_EQ(b, 0x42);
}

TEST_F(MemorySerialTest, WaitEndsWithRxCharWhenBytesArrive)
{
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    DWORD dwMask = 0;
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));  // the SetCommMask's own wake-up
    // A wait ended by SetCommMask succeeds with an event mask of 0, which is how a caller tells it
    // from a real event.
    EXPECT_EQ(dwMask, 0u);
    auto wait = Blocked([&] { return WaitCommEvent(m_hPort, &dwMask, nullptr); });
    m_line->Feed({0x01});
    ASSERT_TRUE(Returns(wait));
    EXPECT_TRUE(wait.get());
    EXPECT_EQ(dwMask, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(MemorySerialTest, SetCommMaskEndsAWaitAndIsNotLostBeforeOne)
{
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    // Starts nonzero so that the 0 expected below must have been written by the call.
    DWORD dwMask = 0xFF;
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr)) << "a mask set before the wait ends it";
    EXPECT_EQ(dwMask, 0u);
    auto wait = Blocked([&] { return WaitCommEvent(m_hPort, &dwMask, nullptr); });
    // Even an empty mask wakes the blocked wait. Only a wait that begins under an empty mask is
    // refused, as the last call here shows.
    ASSERT_TRUE(SetCommMask(m_hPort, 0));
    ASSERT_TRUE(Returns(wait));
    EXPECT_TRUE(wait.get());
    EXPECT_EQ(dwMask, 0u);
    EXPECT_FALSE(WaitCommEvent(m_hPort, &dwMask, nullptr)) << "an empty mask cannot end a wait";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(MemorySerialTest, CloseEndsBlockedCallsAndLaterCallsFail)
{
    // All zero means no time-out at all, so the read below can only be ended from outside.
    COMMTIMEOUTS never = {0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(m_hPort, &never));
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    DWORD dwMask = 0;
    // Takes the wake-up left by SetCommMask; otherwise the wait on the other thread would return
    // at once instead of blocking.
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));
    auto wait = std::async(std::launch::async, [&] {
        BOOL fOk = WaitCommEvent(m_hPort, &dwMask, nullptr);
        // The last error is kept per thread, so it must be fetched on the thread that made the
        // call and carried back as the result.
        return fOk ? DWORD(0) : GetLastError();
    });
    BYTE b = 0;
    DWORD cb = 0;
    auto read = std::async(std::launch::async, [&] {
        BOOL fOk = ReadFile(m_hPort, &b, 1, &cb, nullptr);
        return fOk ? DWORD(0) : GetLastError();
    });
    // Both calls must be blocked before the close, or one of them could start on a closed handle
    // and fail with a different error.
    ASSERT_TRUE(WaitUntil([&] { return m_line->WaitsInProgress() == 2; }));
    HANDLE hPort = m_hPort;
    // The member is cleared before the close so that TearDown does not close the same handle again
    // if a later assertion ends the test.
    m_hPort = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(CloseHandle(hPort));
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(wait.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(read.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Uses the stale handle on purpose, and does so before the port is opened again, since a new
    // open could be given the same handle value.
    EXPECT_FALSE(ReadFile(hPort, &b, 1, &cb, nullptr));
    EXPECT_EQ(m_line->OpenHandles(), 0);
    m_hPort = Open();
    EXPECT_NE(m_hPort, INVALID_HANDLE_VALUE) << "the name is free again";
}

TEST_F(MemorySerialTest, PurgeClearsAndAbortsReads)
{
    m_line->Feed({1, 2, 3});
    ASSERT_TRUE(PurgeComm(m_hPort, PURGE_RXCLEAR));
    EXPECT_EQ(m_line->Unread(), 0u);
    COMMTIMEOUTS never = {0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(m_hPort, &never));
    BYTE b = 0;
    DWORD cb = 0;
    auto read = Blocked([&] { return ReadFile(m_hPort, &b, 1, &cb, nullptr); });
    // PURGE_RXABORT fails the blocked read, whereas PURGE_RXCLEAR above only dropped the three
    // unread bytes.
    ASSERT_TRUE(PurgeComm(m_hPort, PURGE_RXABORT));
    ASSERT_TRUE(Returns(read));
    EXPECT_FALSE(read.get());
    EXPECT_EQ(cb, 0u);
}

// WaitsForInput: a blocked call without a time-out that has seen every
// wake-up; each wake-up clears it at once, before the woken call runs.
struct InputWaitCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    bool fRead;                                      // ReadFile, else WaitCommEvent
    COMMTIMEOUTS timeouts;
    bool fForInput;                                  // while it blocks
    // Runs on the test thread once the call is blocked, and must end that call.
    std::function<void(ce::MemorySerialLine&, HANDLE)> wake;
};

class MemorySerialInputWaitTest : public MemorySerialTest,
                                  public ::testing::WithParamInterface<InputWaitCase> {};

TEST_P(MemorySerialInputWaitTest, CountsOnlyABlockedCallThatOnlyInputWouldEnd)
{
    const InputWaitCase& c = GetParam();
    // SetCommTimeouts takes a pointer to non-const data, and the parameter is const, hence the
    // copy.
    COMMTIMEOUTS timeouts = c.timeouts;
    ASSERT_TRUE(SetCommTimeouts(m_hPort, &timeouts));
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    DWORD dwMask = 0;
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));  // takes the SetCommMask's wake-up
    EXPECT_FALSE(m_line->WaitsForInput());
    BYTE b = 0;
    DWORD cb = 0;
    auto call = Blocked([&] {
        return c.fRead ? ReadFile(m_hPort, &b, 1, &cb, nullptr)
                       : WaitCommEvent(m_hPort, &dwMask, nullptr);
    });
    EXPECT_EQ(m_line->WaitsForInput(), c.fForInput);
    c.wake(*m_line, m_hPort);
    EXPECT_FALSE(m_line->WaitsForInput()) << "a wake-up counts at once";
    ASSERT_TRUE(Returns(call));
    // The result is dropped because it differs by case: a purged read fails, while the other calls
    // succeed.
    call.get();
    EXPECT_FALSE(m_line->WaitsForInput());
}

const COMMTIMEOUTS kNever = {0, 0, 0, 0, 0};
// A read of one byte may last 20 seconds, longer than the 10 that Returns allows, so a time-out
// cannot pass for a wake-up.
const COMMTIMEOUTS kTotal = {0, 0, 20000, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, MemorySerialInputWaitTest,
    ::testing::Values(
        InputWaitCase{"WaitCommEventEndedByFeed", false, kNever, true,
                      [](ce::MemorySerialLine& line, HANDLE) { line.Feed({0x04}); }},
        InputWaitCase{"WaitCommEventEndedBySetCommMask", false, kNever, true,
                      [](ce::MemorySerialLine&, HANDLE h) { SetCommMask(h, EV_RXCHAR); }},
        InputWaitCase{"ReadWithoutTimeoutEndedByPurge", true, kNever, true,
                      [](ce::MemorySerialLine&, HANDLE h) { PurgeComm(h, PURGE_RXABORT); }},
        InputWaitCase{"ReadWithATimeoutIsNoInputWait", true, kTotal, false,
                      [](ce::MemorySerialLine& line, HANDLE) { line.Feed({0x04}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemorySerialTest, ACallThatWaitsAgainAfterAWakeUpCountsAgain)
{
    ASSERT_TRUE(SetCommMask(m_hPort, EV_CTS));
    DWORD dwMask = 0;
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));  // the SetCommMask's wake-up
    // The mask holds no EV_RXCHAR: the fed byte wakes the wait, which looks
    // and waits again (whether before or after the next look here).
    auto again = Blocked([&] { return WaitCommEvent(m_hPort, &dwMask, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return m_line->WaitsForInput(); }));
    m_line->Feed({0x04});
    // Feed clears the state at once, and it returns only when the woken thread has looked and
    // blocked again, so this has to poll rather than check once.
    EXPECT_TRUE(WaitUntil([&] { return m_line->WaitsForInput(); }))
        << "blocked again, with nothing left that would end it";
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    ASSERT_TRUE(Returns(again));
    EXPECT_TRUE(again.get());
}

TEST_F(MemorySerialTest, WritesReachTheControllerAndTheOpenIsExclusive)
{
    Bytes seen;
    // The callback holds a reference to seen, which therefore has to outlive every write made in
    // this test.
    m_line->OnWrite([&](const uint8_t* pb, size_t cb) { seen.insert(seen.end(), pb, pb + cb); });
    const BYTE reset[] = {0x01, 0x03, 0x0C, 0x00};
    DWORD cb = 0;
    ASSERT_TRUE(WriteFile(m_hPort, reset, sizeof reset, &cb, nullptr));
    EXPECT_EQ(cb, sizeof reset);
    // TakeWritten hands over the bytes and empties the store, so the second call below finds
    // nothing. The callback got the same four bytes independently.
    EXPECT_EQ(m_line->TakeWritten(), Bytes(reset, reset + 4));
    EXPECT_EQ(seen, Bytes(reset, reset + 4));
    EXPECT_TRUE(m_line->TakeWritten().empty());

    DCB dcb = {};
    // The state is read first so that only the baud rate changes and the other fields go back as
    // they were.
    ASSERT_TRUE(GetCommState(m_hPort, &dcb));
    dcb.BaudRate = 921600;
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    EXPECT_EQ(m_line->State().BaudRate, 921600u);

    // SetUp still holds the port open, so a second open fails even when it offers to share.
    EXPECT_EQ(Open(FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ce::RegisterMemorySerialPort("COM7:"), nullptr) << "the name is taken";
}

}  // namespace
