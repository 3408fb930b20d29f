// Timed waits on events: a long time-out is kept by the platform's watcher
// thread, not by a kernel timer of the wait's own. Whoever keeps it, a wait
// runs out no earlier than its time-out, a sooner one is not held up by a
// later one, a set and a time-out that meet neither lose the signal nor
// leave the waiter behind, and a forked child's waits still run out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ce/host/testing.h"
#include "platform_fixture.h"

namespace {

using TimedWaitTest = PlatformTest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST_F(TimedWaitTest, EachWaitRunsOutNoEarlierThanItsTimeOutWhateverTheOthersWait)
{
    // Short ones keep a timer of their own, the others are the watcher's;
    // started out of order, so that the watcher's next look moves both ways.
    const DWORD adwTimeouts[] = {120, 25, 5, 60, 30, 250, 21, 90};
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    std::vector<std::thread> waiters;
    std::atomic<int> cEarly{0}, cNotTimedOut{0};
    for (DWORD dwTimeout : adwTimeouts) {
        waiters.emplace_back([&, dwTimeout] {
            const auto start = Clock::now();
            if (WaitForSingleObject(event.get(), dwTimeout) != WAIT_TIMEOUT) {
                cNotTimedOut++;
            }
            if (Clock::now() - start < milliseconds(dwTimeout)) {
                cEarly++;
            }
        });
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(cEarly.load(), 0);
    EXPECT_EQ(cNotTimedOut.load(), 0);
}

TEST_F(TimedWaitTest, ASoonerTimeOutIsNotHeldUpByALaterOne)
{
    ScopedHandle far(CreateEventW(NULL, FALSE, FALSE, NULL));
    ScopedHandle near(CreateEventW(NULL, FALSE, FALSE, NULL));
    std::thread farWaiter([&] { EXPECT_EQ(WaitForSingleObject(far.get(), 60000), WAIT_OBJECT_0); });
    ASSERT_TRUE(ce::test::WaitForEventWaiters(far.get(), 1, 10000));
    // The watcher now sleeps towards the far deadline.
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(near.get(), 50), WAIT_TIMEOUT);
    EXPECT_LT(Clock::now() - start, milliseconds(30000));
    SetEvent(far.get());
    farWaiter.join();
}

TEST_F(TimedWaitTest, ASetThatMeetsTheTimeOutIsTakenOnceOrLeftSignalled)
{
    // Whichever wins, the auto-reset signal is either the wait's or still
    // there, and the wait's entry is gone from the event either way (a
    // later set would otherwise release a wait that has returned).
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    for (int i = 0; i < 40; i++) {
        std::thread setter([&] {
            std::this_thread::sleep_for(milliseconds(24));
            SetEvent(event.get());
        });
        const DWORD dwWait = WaitForSingleObject(event.get(), 24);
        setter.join();
        const DWORD dwAfter = WaitForSingleObject(event.get(), 0);
        ASSERT_NE(dwWait == WAIT_OBJECT_0, dwAfter == WAIT_OBJECT_0) << "round " << i;
        SetEvent(event.get());  // no waiter is left to take it
        ASSERT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "round " << i;
    }
}

TEST_F(TimedWaitTest, OnlyAShortTimeOutArmsATimerOfItsOwn)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    CallDelta timers{"wait.timer"}, blocked{"wait.blocked"};
    EXPECT_EQ(WaitForSingleObject(event.get(), 5), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event.get(), 40), WAIT_TIMEOUT);
    std::thread setter([&] {
        ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 10000));
        SetEvent(event.get());
    });
    EXPECT_EQ(WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(blocked.Now(), 3u);
    EXPECT_EQ(timers.Now(), 1u);
}

TEST_F(TimedWaitTest, AForkedChildsLongWaitsRunOut)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork of several";
#endif
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    // The watcher holds a wait of the parent's as the child is forked.
    std::thread parentWaiter([&] { WaitForSingleObject(event.get(), 60000); });
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 10000));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ScopedHandle own(CreateEventW(NULL, FALSE, FALSE, NULL));
        const bool fOk = WaitForSingleObject(own.get(), 40) == WAIT_TIMEOUT &&
                         WaitForSingleObject(own.get(), 30) == WAIT_TIMEOUT;
        ::_exit(fOk ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t ended = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child's waits did not run out";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SetEvent(event.get());
    parentWaiter.join();
}

}  // namespace
