// The platform's call counters: a wait that blocked and was ended by
// another thread is one wake-up; one that found its event set, or ran out
// its time, is none; counts made on a thread that has ended stay counted.
// And GetSystemInfo's processors are the process's affinity.
#include <sched.h>

#include <thread>

#include "ce/host/testing.h"
#include "platform_fixture.h"

namespace {

using CallCountTest = PlatformTest;

TEST_F(CallCountTest, AWaitEndedByAnotherThreadIsAWakeUp)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    CallDelta waits{"WaitForSingleObject"}, blocked{"wait.blocked"}, woken{"wait.woken"}, sets{"SetEvent"};
    std::thread waiter([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event.get(), 10000)); });
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 10000));
    SetEvent(event.get());
    waiter.join();
    EXPECT_EQ(1u, waits.Now());
    EXPECT_EQ(1u, blocked.Now());
    EXPECT_EQ(1u, woken.Now());
    EXPECT_EQ(1u, sets.Now());
}

TEST_F(CallCountTest, AWaitThatFindsItsEventSetOrTimesOutIsNoWakeUp)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    CallDelta waits{"WaitForSingleObject"}, blocked{"wait.blocked"}, woken{"wait.woken"};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event.get(), 0));  // neither blocked nor woken
    SetEvent(event.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event.get(), 1000));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event.get(), 1));  // blocked, ran out
    EXPECT_EQ(3u, waits.Now());
    EXPECT_EQ(1u, blocked.Now());
    EXPECT_EQ(0u, woken.Now());
}

TEST_F(CallCountTest, CountsOfAnEndedThreadStay)
{
    ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, NULL));
    CallDelta sets{"SetEvent"};
    std::thread([&] {
        SetEvent(event.get());
        PulseEvent(event.get());
        ResetEvent(event.get());  // no set
    }).join();
    EXPECT_EQ(2u, sets.Now());
    EXPECT_EQ(0u, ce::test::CallCount("no such call"));
}

TEST_F(CallCountTest, ProcessorsAreTheProcessAffinity)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    EXPECT_EQ(static_cast<DWORD>(CPU_COUNT(&set)), info.dwNumberOfProcessors);
    EXPECT_GT(info.dwPageSize, 0u);
}

}  // namespace
