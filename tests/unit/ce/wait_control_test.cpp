// The test controls over waits on events: ending timed waits that nothing
// would end but their time-out, and counting the looks that found an event
// empty.
#include <future>

#include "platform_fixture.h"

namespace {

using WaitControlTest = PlatformTest;
using std::chrono::seconds;

// A wait on another thread; bounded, so that a wait the control failed to
// end returns on its own (as a failed expectation, not a hang).
std::future<DWORD> WaitOn(HANDLE hEvent, DWORD dwMilliseconds)
{
    return std::async(std::launch::async,
                      [=] { return WaitForSingleObject(hEvent, dwMilliseconds); });
}

TEST_F(WaitControlTest, EndsTheTimedWaitsInProgressWhenNothingWouldSignal)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    auto timed = WaitOn(event.get(), 20000);
    auto untimed = WaitOn(event.get(), INFINITE);
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 2, 10000));

    EXPECT_EQ(ce::test::EndHopelessWaits(event.get(), [] { return true; }), 1u);
    ASSERT_EQ(timed.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(timed.get(), static_cast<DWORD>(WAIT_TIMEOUT));
    // The wait without limit goes on, and the event kept its state: the
    // next signal is that waiter's, not lost or taken by the ended one.
    EXPECT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 0));
    EXPECT_FALSE(ce::test::WaitForEventWaiters(event.get(), 2, 0));
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_EQ(untimed.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(untimed.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(WaitControlTest, LeavesTheWaitsAloneUnlessTheConditionHoldsAndAsksOnlyWhenOneIsTimed)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    int asked = 0;
    auto never = [&] {
        ++asked;
        return false;
    };
    EXPECT_EQ(ce::test::EndHopelessWaits(event.get(), never), 0u);
    auto untimed = WaitOn(event.get(), INFINITE);
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 1, 10000));
    EXPECT_EQ(ce::test::EndHopelessWaits(event.get(), [] { return true; }), 0u);
    EXPECT_EQ(asked, 0) << "no timed wait: the condition is not asked";

    auto timed = WaitOn(event.get(), 20000);
    ASSERT_TRUE(ce::test::WaitForEventWaiters(event.get(), 2, 10000));
    EXPECT_EQ(ce::test::EndHopelessWaits(event.get(), never), 0u);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(ce::test::WaitForEventWaiters(event.get(), 2, 0)) << "both still wait";

    ASSERT_TRUE(SetEvent(event.get()));  // the first to wait is released first
    ASSERT_EQ(untimed.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(untimed.get(), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_EQ(timed.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(timed.get(), WAIT_OBJECT_0);
    EXPECT_EQ(ce::test::EndHopelessWaits(NULL, [] { return true; }), 0u);
}

TEST_F(WaitControlTest, CountsTheLooksThatFoundTheEventEmpty)
{
    ScopedHandle event(CreateEventW(NULL, FALSE, FALSE, NULL));
    EXPECT_EQ(ce::test::ImmediateTimeouts(event.get()), 0u);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ce::test::ImmediateTimeouts(event.get()), 1u);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(ce::test::ImmediateTimeouts(event.get()), 1u) << "a look that took the signal";
    EXPECT_EQ(WaitForSingleObject(event.get(), 1), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ce::test::ImmediateTimeouts(event.get()), 1u) << "a wait that blocked";

    ce::test::SetFastSleep(true);
    ce::test::SetFastWait(event.get(), true);
    EXPECT_EQ(WaitForSingleObject(event.get(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ce::test::ImmediateTimeouts(event.get()), 2u) << "a fast wait";
    EXPECT_EQ(ce::test::ImmediateTimeouts(NULL), 0u);
}

}  // namespace
