// Threads, waits and the time-out helper.
#include <atomic>

#include "platform_fixture.h"
#include "platform_internal.h"

namespace {

using ThreadWaitTest = PlatformTest;
using ce::detail::Clock;

// Checks time-outs, waits on events and threads, and the state kept for each thread. Most thread
// tests use an event as a gate: the routine blocks on it while the test inspects the running
// thread, then the test sets the event and waits for the end. The arguments live on the test's
// stack, so a test must not return before its routine has finished with them. Waiting on the
// thread handle, or on a flag the routine sets last, ensures that.
TEST(DeadlineTest, TimeoutsBecomeDeadlinesOnTheMonotonicClock)
{
    const Clock::time_point now = Clock::now();
    struct Case {
        DWORD dwMilliseconds;
        std::chrono::milliseconds expected;
    } cases[] = {
        {0, std::chrono::milliseconds(0)},
        {1, std::chrono::milliseconds(1)},
        {999, std::chrono::milliseconds(999)},
        {1000, std::chrono::milliseconds(1000)},
        {INFINITE - 1, std::chrono::milliseconds(INFINITE - 1)},
    };
    for (const Case& c : cases) {
        // The start time is passed in, so the difference is exact however long the test takes.
        // INFINITE - 1 is still an ordinary, finite time-out.
        auto deadline = ce::detail::DeadlineAfter(c.dwMilliseconds, now);
        ASSERT_TRUE(deadline.has_value()) << c.dwMilliseconds;
        EXPECT_EQ(*deadline - now, c.expected) << c.dwMilliseconds;
    }
    // INFINITE alone gives no deadline at all, which callers must check for before using the
    // value.
    EXPECT_FALSE(ce::detail::DeadlineAfter(INFINITE, now).has_value());
}

TEST_F(ThreadWaitTest, WaitWithTimeoutOnUnsignalledEvent)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    // A time-out of zero only polls the state and returns at once.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);

    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event.get(), 20), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(ThreadWaitTest, InfiniteWaitEndsWhenAnotherThreadSets)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    std::thread setter([&] {
        // Setting the event only once a waiter is registered makes sure the main thread is woken
        // from a real wait and does not just find the event already set.
        ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 10000));
        SetEvent(event.get());
    });
    EXPECT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
    setter.join();
}

TEST_F(ThreadWaitTest, WaitOnBadHandlesFails)
{
    HANDLE closed = CreateEventW(NULL, FALSE, FALSE, NULL);
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE bogus[] = {closed, NULL, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345)};
    for (HANDLE h : bogus) {
        // Cleared each time, so that the error code checked below must come from this call and not
        // from the handle before.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
    }
}

// The thread routine of the tests below: waits for its go event, returns
// the given code.
struct ThreadArgs {
    // Borrowed: the test owns the event and closes it.
    HANDLE hGo;
    DWORD dwExitCode;
    // Atomic because the routine writes it while the test may be reading it.
    std::atomic<bool> ran{false};
    std::atomic<DWORD> dwSeenId{0};
};

DWORD TestThread(LPVOID pParameter)
{
    auto* pArgs = static_cast<ThreadArgs*>(pParameter);
    pArgs->ran.store(true);
    // Stored before the wait, so a test that has seen this thread waiting on the event can rely on
    // the id being there.
    pArgs->dwSeenId.store(GetCurrentThreadId());
    WaitForSingleObject(pArgs->hGo, INFINITE);
    return pArgs->dwExitCode;
}

TEST_F(ThreadWaitTest, ThreadHandleIsSignalledWhenTheThreadEnds)
{
    ScopedHandle go(CreateEventW(NULL, TRUE, FALSE, NULL));
    ThreadArgs args{go.get(), 42};
    DWORD dwId = 0;
    ScopedHandle thread(CreateThread(NULL, 0, TestThread, &args, 0, &dwId));
    ASSERT_NE(thread.get(), nullptr);
    // Once the routine waits on the gate it has stored its id and cannot end by itself, so the
    // checks below see a running thread.
    ASSERT_TRUE(ce::test::WaitForEventWaiters(go.get(), 1, 10000));

    DWORD dwExit = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &dwExit));
    EXPECT_EQ(dwExit, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(args.dwSeenId.load(), dwId);

    ASSERT_TRUE(SetEvent(go.get()));
    // The exit code may be read only after this wait; until the thread ends, STILL_ACTIVE is
    // reported in its place.
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &dwExit));
    EXPECT_EQ(dwExit, 42u);
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
}

DWORD SignalThenExit(LPVOID pParameter)
{
    auto* pArgs = static_cast<ThreadArgs*>(pParameter);
    WaitForSingleObject(pArgs->hGo, INFINITE);
    // Set after the wait, unlike in TestThread, to prove that the thread went on once its handle
    // was closed. It is also the last use of pArgs, as the test may return as soon as it sees the
    // flag.
    pArgs->ran.store(true);
    return 0;
}

TEST_F(ThreadWaitTest, ClosingTheHandleOfARunningThreadLetsItRun)
{
    ScopedHandle go(CreateEventW(NULL, TRUE, FALSE, NULL));
    ThreadArgs args{go.get(), 0};
    HANDLE thread = CreateThread(NULL, 0, SignalThenExit, &args, 0, NULL);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    // The handle value is dead although the thread still runs, so the wait fails instead of timing
    // out.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);

    ASSERT_TRUE(SetEvent(go.get()));
    EXPECT_TRUE(WaitUntil([&] { return args.ran.load(); }));
}

TEST_F(ThreadWaitTest, SuspendedThreadRunsOnlyWhenResumed)
{
    // Created already set, so the gate cannot hold the thread back and only the suspension can.
    ScopedHandle go(CreateEventW(NULL, TRUE, TRUE, NULL));
    ThreadArgs args{go.get(), 7};
    ScopedHandle thread(CreateThread(NULL, 0, TestThread, &args, CREATE_SUSPENDED, NULL));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
    EXPECT_FALSE(args.ran.load());

    // Returns the suspend count from before the call: 1 here, and 0 for the ended thread below.
    EXPECT_EQ(ResumeThread(thread.get()), 1u);
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(args.ran.load());
    EXPECT_EQ(ResumeThread(thread.get()), 0u);
}

TEST_F(ThreadWaitTest, CreateThreadRejectsBadArguments)
{
    EXPECT_EQ(CreateThread(NULL, 0, NULL, NULL, 0, NULL), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ThreadWaitTest, PriorityIsKeptAndRangeChecked)
{
    // Stays unset during the checks, so the thread is alive for every priority change.
    ScopedHandle go(CreateEventW(NULL, TRUE, FALSE, NULL));
    ThreadArgs args{go.get(), 0};
    ScopedHandle thread(CreateThread(NULL, 0, TestThread, &args, 0, NULL));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(CeGetThreadPriority(thread.get()), 251);

    // Raising needs privileges a test seldom has; it must succeed anyway.
    for (int nPriority : {255, 252, 251, 248, 100, 0}) {
        EXPECT_TRUE(CeSetThreadPriority(thread.get(), nPriority)) << nPriority;
        EXPECT_EQ(CeGetThreadPriority(thread.get()), nPriority);
    }
    for (int nPriority : {-1, 256, 1000}) {
        SetLastError(0);
        EXPECT_FALSE(CeSetThreadPriority(thread.get(), nPriority)) << nPriority;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // 0 was the last accepted value, so the rejected calls have changed nothing.
    EXPECT_EQ(CeGetThreadPriority(thread.get()), 0);

    ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, NULL));
    // The event is a valid handle of the wrong kind, which is reported as an invalid handle, not
    // as a bad parameter.
    EXPECT_FALSE(CeSetThreadPriority(event.get(), 100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    SetEvent(go.get());
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

TEST_F(ThreadWaitTest, LastErrorBelongsToTheThread)
{
    SetLastError(11);
    std::thread other([] {
        // A new thread starts with 0 and not with its creator's 11, and the 22 set here must not
        // reach the creator.
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(22);
        EXPECT_EQ(GetLastError(), 22u);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 11u);
}

}  // namespace
