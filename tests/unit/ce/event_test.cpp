// Events: named sharing, set/reset/pulse semantics and event data.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace {

using EventTest = PlatformTest;

// A thread that waits once on an event and counts itself released.
struct Waiter {
    HANDLE hEvent;
    std::atomic<int>* pReleased;
    std::thread thread;

    // The thread starts here and captures this, so a Waiter must stay at its address while the
    // thread runs; the tests that need several keep them behind unique_ptr for that reason. The
    // wait has no time limit, so the event must be signalled before Join, and Join must run before
    // the object is destroyed because destroying a joinable std::thread ends the process.
    Waiter(HANDLE h, std::atomic<int>* pCount) : hEvent(h), pReleased(pCount)
    {
        thread = std::thread([this] {
            // Only a satisfied wait is counted. A failed one leaves the count short, and the test
            // notices.
            if (WaitForSingleObject(hEvent, INFINITE) == WAIT_OBJECT_0) {
                pReleased->fetch_add(1);
            }
        });
    }
    void Join() { thread.join(); }
};

TEST_F(EventTest, NamedEventIsCreatedOnceAndOpenedAfterwards)
{
    // A stale error is planted so that the 0 below proves a fresh creation clears it. Callers rely
    // on this to tell a new event from an existing one.
    SetLastError(1234);
    ScopedHandle first(CreateEventW(NULL, TRUE, FALSE, u"QzvTestEvent"));
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(GetLastError(), 0u);

    // Same name: the existing event, its state kept whatever the arguments say.
    ScopedHandle second(CreateEventW(NULL, FALSE, TRUE, u"QzvTestEvent"));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(first.get(), second.get());
    // The second call asked for an event that starts signalled, yet the wait times out, so its
    // initial state was ignored.
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(first.get()));
    ScopedHandle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvTestEvent"));
    ASSERT_NE(opened.get(), nullptr);
    // Manual reset (the creator's choice): stays signalled through waits.
    EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
    // With auto reset the wait before this one would have used up the signal.
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
}

TEST_F(EventTest, SignalledEventStaysSignalledWhenCreatedAgain)
{
    ScopedHandle creator(CreateEventW(NULL, TRUE, TRUE, u"QzvAlreadySet"));
    // The reverse of the previous test: asking for an unsignalled event must not clear one that is
    // already signalled.
    ScopedHandle again(CreateEventW(NULL, TRUE, FALSE, u"QzvAlreadySet"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
}

TEST_F(EventTest, OpenEventFailsForMissingOrVanishedName)
{
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvNoSuchEvent"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The name lives as long as a handle to it.
    HANDLE h = CreateEventW(NULL, FALSE, FALSE, u"QzvShortLived");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvShortLived"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(EventTest, ResetPlatformForgetsNames)
{
    // Stays open across the reset, so the name can only be free again because the reset dropped
    // it, not because the last handle was closed.
    ScopedHandle kept(CreateEventW(NULL, TRUE, TRUE, u"QzvBeforeReset"));
    ce::test::ResetPlatform();
    ScopedHandle fresh(CreateEventW(NULL, TRUE, FALSE, u"QzvBeforeReset"));
    EXPECT_EQ(GetLastError(), 0u);
    // The old event was signalled, so a timeout shows that this is a different one.
    EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, AutoResetSetWithoutWaiterStaysSignalledForOneWait)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    ASSERT_TRUE(SetEvent(event.get()));
    // The first wait takes the signal and resets the event, which is why the same wait times out
    // right after.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, AutoResetSetReleasesExactlyOneWaiter)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    std::atomic<int> released{0};
    Waiter a(event.get(), &released), b(event.get(), &released);
    // Both threads must be blocked before the set. Otherwise the signal could simply be stored and
    // taken by whichever thread arrived first, and the test would not show a choice between two
    // present waiters.
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 2, 10000));

    ASSERT_TRUE(SetEvent(event.get()));
    // The count rises on the waiter's own thread some time after SetEvent returns, so it has to be
    // polled.
    ASSERT_TRUE(WaitUntil([&] { return released.load() == 1; }));
    // The other one still waits, and the signal was consumed.
    EXPECT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 0));
    EXPECT_FALSE(ce::test::WaitForEventWaiters(event.get(), 2, 0));

    // This must come before the joins: one of the two threads is still blocked, and which one is
    // not known.
    ASSERT_TRUE(SetEvent(event.get()));
    a.Join();
    b.Join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, ManualResetSetReleasesEveryWaiterAndStaysSignalled)
{
    ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, NULL));
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Waiter>(event.get(), &released));
    }
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 3, 10000));
    ASSERT_TRUE(SetEvent(event.get()));
    // One set is enough for all three joins, because a manual-reset event is not consumed by the
    // waits it satisfies.
    for (auto& waiter : waiters) {
        waiter->Join();
    }
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// One row of the pulse table: how many threads are blocked when the pulse comes and how many of
// them it should let go.
struct PulseCase {
    const char* name;
    BOOL bManualReset;
    int waiters;
    // Must not exceed waiters, since the test converts the difference to size_t.
    int releasedByPulse;
};

class EventPulseTest : public PlatformTest, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(EventPulseTest, PulseReleasesPresentWaitersAndLeavesEventUnsignalled)
{
    const PulseCase& c = GetParam();
    ScopedHandle event(CreateEventW(NULL, c.bManualReset, FALSE, NULL));
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < c.waiters; ++i) {
        waiters.push_back(std::make_unique<Waiter>(event.get(), &released));
    }
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), c.waiters, 10000));

    ASSERT_TRUE(PulseEvent(event.get()));
    // In the rows without waiters this holds at once, so there the checks below carry the test.
    ASSERT_TRUE(WaitUntil([&] { return released.load() == c.releasedByPulse; }));
    size_t left = static_cast<size_t>(c.waiters - c.releasedByPulse);
    // The two checks bracket the number still blocked. For two waiters and one release, left is 1:
    // one waiter must be found and two must not.
    EXPECT_TRUE(ce::test::WaitForEventWaiters(event.get(), left, 0));
    EXPECT_FALSE(ce::test::WaitForEventWaiters(event.get(), left + 1, 0));
    // Nothing of the pulse is left for a later wait.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);

    // Let the rest go.
    for (size_t i = 0; i < left; ++i) {
        // Only the row with two waiters on an auto-reset event gets here, with left at 1. Without
        // this set the last thread would wait forever and its join would hang.
        ASSERT_TRUE(SetEvent(event.get()));
    }
    for (auto& waiter : waiters) {
        waiter->Join();
    }
}

// The row names become part of the gtest test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventPulseTest,
    ::testing::Values(PulseCase{"LostWithoutWaiterAuto", FALSE, 0, 0},
                      PulseCase{"LostWithoutWaiterManual", TRUE, 0, 0},
                      PulseCase{"AutoReleasesOne", FALSE, 1, 1},
                      PulseCase{"AutoReleasesOneOfTwo", FALSE, 2, 1},
                      PulseCase{"ManualReleasesAll", TRUE, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTest, PulseClearsASignalledEvent)
{
    // Created signalled with manual reset and no waiter, so nothing but the pulse can have cleared
    // it.
    ScopedHandle event(CreateEventW(NULL, TRUE, TRUE, NULL));
    ASSERT_TRUE(PulseEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, EventDataIsSharedByEveryHandleOfTheEvent)
{
    ScopedHandle a(CreateEventW(NULL, TRUE, FALSE, u"QzvDataEvent"));
    ScopedHandle b(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvDataEvent"));
    // Data starts at 0, and it is written through one handle and read through the other, so it
    // must belong to the event and not to the handle.
    EXPECT_EQ(GetEventData(b.get()), 0u);
    ASSERT_TRUE(SetEventData(a.get(), 0xCAFEF00Du));
    EXPECT_EQ(GetEventData(b.get()), 0xCAFEF00Du);
    // Data and state are independent.
    EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_TIMEOUT);
}

// The event calls look a handle up by its kind: an open handle of another
// kind is as invalid as a closed one.
TEST_F(EventTest, OperationsOnAThreadHandleFail)
{
    // The thread may end at once, but its handle stays open until CloseHandle. The errors below
    // therefore come from the handle's kind, not from its being closed.
    HANDLE hThread = CreateThread(NULL, 0, [](LPVOID) -> DWORD { return 0; }, NULL, 0, NULL);
    ASSERT_NE(hThread, static_cast<HANDLE>(NULL));
    struct Case {
        const char* name;
        // Plain function pointers, so that each call runs inside the loop, right after the last
        // error is cleared. The lambda captures nothing and so converts to the same type.
        BOOL (*pfn)(HANDLE);
    } cases[] = {
        {"SetEvent", SetEvent},
        {"ResetEvent", ResetEvent},
        {"PulseEvent", PulseEvent},
        {"SetEventData", [](HANDLE h) { return SetEventData(h, 1); }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.pfn(hThread)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.name;
    }
    // The refused calls must leave the thread handle usable.
    EXPECT_EQ(WaitForSingleObject(hThread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(hThread));
}

TEST_F(EventTest, OperationsOnBadHandlesFail)
{
    HANDLE h = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT_TRUE(CloseHandle(h));
    struct Case {
        const char* name;
        // Holds a finished result: the calls run while the array is built, so the loop can check
        // what they returned but not the last error of each.
        BOOL bResult;
    } cases[] = {
        {"SetEvent", SetEvent(h)},
        {"ResetEvent", ResetEvent(h)},
        {"PulseEvent", PulseEvent(h)},
        {"SetEventData", SetEventData(h, 1)},
        {"CloseHandle", CloseHandle(h)},
        {"SetEvent on null", SetEvent(NULL)},
        {"SetEvent on INVALID_HANDLE_VALUE", SetEvent(INVALID_HANDLE_VALUE)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.bResult) << c.name;
    }
    // GetEventData returns 0 for failure and also for an event whose data is 0. Only the last
    // error separates them, so it is cleared first.
    SetLastError(0);
    EXPECT_EQ(GetEventData(h), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(EventModify(h, EVENT_SET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // An open event handle, so that the error can only be about the unknown action code.
    ScopedHandle live(CreateEventW(NULL, TRUE, FALSE, NULL));
    EXPECT_FALSE(EventModify(live.get(), 99));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(EventTest, HandleValuesAreNeverReused)
{
    // Each handle is closed before the next is created, which is when a table that recycles its
    // slots would hand out the same value again. insert reports false for a value already seen.
    std::set<HANDLE> seen;
    for (int i = 0; i < 200; ++i) {
        HANDLE h = CreateEventW(NULL, FALSE, FALSE, NULL);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(seen.insert(h).second);
        ASSERT_TRUE(CloseHandle(h));
    }
}

TEST_F(EventTest, ClosedHandleDoesNotReachANewerEvent)
{
    HANDLE hOld = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT_TRUE(CloseHandle(hOld));
    ScopedHandle hNew(CreateEventW(NULL, TRUE, FALSE, NULL));
    // If the new event had been given the old handle value, this call would succeed and signal it.
    EXPECT_FALSE(SetEvent(hOld));
    EXPECT_EQ(WaitForSingleObject(hNew.get(), 0), WAIT_TIMEOUT);
}

// Each thread keeps the handles it used last: a close must still reach
// every thread that used the handle, and keep nothing alive.
TEST_F(EventTest, HandleUsedOnSeveralThreadsIsGoneForAllOnceClosed)
{
    HANDLE h = CreateEventW(NULL, FALSE, FALSE, u"QzvUsedThenClosed");
    ASSERT_NE(h, nullptr);
    // A second handle keeps the event alive after the first is closed.
    HANDLE hKept = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvUsedThenClosed");
    ASSERT_NE(hKept, nullptr);
    // Uses the handle on this thread before the other one does, and the wait then consumes the
    // signal of the auto-reset event.
    ASSERT_TRUE(SetEvent(h));
    ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    std::atomic<int> step{0};
    DWORD dwOtherAfter = 0, dwOtherError = 0;
    // The two threads take turns through step: 1 means this thread has used the handle, 2 means
    // the main thread has closed it. The last error belongs to a thread, so it is copied out here
    // and checked after the join.
    std::thread other([&] {
        EXPECT_TRUE(SetEvent(h));
        step = 1;
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        SetLastError(0);
        // The event is still alive through hKept and still signalled by the set above, so only the
        // closed handle can make this wait fail.
        dwOtherAfter = WaitForSingleObject(h, 0);
        dwOtherError = GetLastError();
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(CloseHandle(h));
    // Set only after the close has returned, so the other thread's second use is certain to come
    // later.
    step = 2;
    other.join();
    EXPECT_EQ(dwOtherAfter, WAIT_FAILED);
    EXPECT_EQ(dwOtherError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(SetEvent(hKept));
    EXPECT_EQ(WaitForSingleObject(hKept, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(hKept));
    // The event itself is gone: its name no longer opens anything.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvUsedThenClosed"), static_cast<HANDLE>(NULL));
}

}  // namespace
