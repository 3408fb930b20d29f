// What each combination of COMMTIMEOUTS makes of one read or write call.
#include <gtest/gtest.h>

#include "ce/src/serial_timeouts.h"

namespace serial_test {
namespace {

using ce::detail::serial::Deadline;
using ce::detail::serial::PlanRead;
using ce::detail::serial::PlanWrite;
using ce::detail::serial::ReadPlan;

// timeouts lists the read interval, read multiplier, read constant, write multiplier and write
// constant, in milliseconds; cb is the byte count of the call. fNoTotal means a total deadline
// that never comes, and maxTotalMs then goes unused.
struct ReadCase {
    const char* pszName;
    COMMTIMEOUTS timeouts;
    DWORD cb;
    bool fAtOnce;
    bool fOnAny;
    bool fNoTotal;
    int maxTotalMs;  // the total deadline is at most this far (when there is one)
    DWORD dwIntervalMs;
};

class SerialReadPlanTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SerialReadPlanTest, Plan)
{
    const ReadCase& c = GetParam();
    const ReadPlan plan = PlanRead(c.timeouts, c.cb);
    EXPECT_EQ(c.fAtOnce, plan.fAtOnce);
    EXPECT_EQ(c.fOnAny, plan.fOnAny);
    EXPECT_EQ(c.fNoTotal, plan.total.IsNever());
    if (!c.fNoTotal) {
        // The deadline is already running when it is checked, so a range is accepted and not one
        // value. For the case Total, 100 * 10 + 2000 = 3000, and 1500 to 3000 passes.
        EXPECT_LE(plan.total.PollTimeout(), c.maxTotalMs);
        EXPECT_GE(plan.total.PollTimeout(), c.maxTotalMs / 2);
    }
    EXPECT_EQ(c.dwIntervalMs, plan.dwIntervalMs);
}

// HugeProduct comes to (2^32 - 1) squared, which fits 64 bits but not 32, and its poll time-out is
// capped at INT32_MAX. MaxIntervalWithTotal has 10 * 100 + 0 = 1000; its MAXDWORD interval ends
// the read on any data instead of acting as an interval, hence the 0.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, SerialReadPlanTest,
    ::testing::Values(
        ReadCase{"DriversSettings", {MAXDWORD, MAXDWORD, 0, 1, 100}, 1, true, true, true, 0, 0},
        ReadCase{"IntervalOnly", {MAXDWORD, 0, 0, 0, 0}, 8, true, false, true, 0, 0},
        ReadCase{"FirstByteWithin", {MAXDWORD, MAXDWORD, 5000, 0, 0}, 8, false, true, false, 5000, 0},
        ReadCase{"FirstByteForEver", {MAXDWORD, MAXDWORD, MAXDWORD, 0, 0}, 8, false, true, true, 0, 0},
        ReadCase{"AllZero", {0, 0, 0, 0, 0}, 8, false, false, true, 0, 0},
        ReadCase{"Total", {0, 100, 2000, 0, 0}, 10, false, false, false, 3000, 0},
        ReadCase{"TotalAndInterval", {50, 0, 4000, 0, 0}, 10, false, false, false, 4000, 50},
        ReadCase{"IntervalAlone", {50, 0, 0, 0, 0}, 10, false, false, true, 0, 50},
        ReadCase{"HugeProduct", {0, MAXDWORD - 1, MAXDWORD, 0, 0}, MAXDWORD, false, false, false,
                 INT32_MAX, 0},
        ReadCase{"MaxIntervalWithTotal", {MAXDWORD, 10, 0, 0, 0}, 100, false, true, false, 1000,
                 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(SerialWritePlanTest, TotalIsMultiplierTimesCountPlusConstant)
{
    EXPECT_TRUE(PlanWrite(COMMTIMEOUTS{0, 0, 0, 0, 0}, 100).IsNever());
    const Deadline driver = PlanWrite(COMMTIMEOUTS{MAXDWORD, MAXDWORD, 0, 1, 100}, 900);
    // 1 * 900 + 100 = 1000 ms; the three read fields play no part.
    EXPECT_LE(driver.PollTimeout(), 1000);
    EXPECT_GE(driver.PollTimeout(), 900);
}

TEST(SerialDeadlineTest, PollTimeouts)
{
    // -1 is what poll takes for no time-out, and 0 makes it return at once.
    EXPECT_EQ(-1, Deadline::Never().PollTimeout());
    EXPECT_EQ(0, Deadline::After(0).PollTimeout());
    EXPECT_TRUE(Deadline::After(0).Passed());
    for (int ms : {1, 999, 1000}) {
        const Deadline d = Deadline::After(static_cast<uint64_t>(ms));
        EXPECT_LE(d.PollTimeout(), ms);
        EXPECT_GE(d.PollTimeout(), ms / 2) << "rounded up, never 0 before it passes";
    }
    EXPECT_FALSE(Deadline::After(1000).Passed());
    // The result is the smaller of the time left and the given limit; a deadline that never comes
    // leaves the limit as it is.
    EXPECT_EQ(7, Deadline::Never().PollTimeoutWithin(7));
    EXPECT_EQ(7, Deadline::After(1000).PollTimeoutWithin(7));
    EXPECT_LE(Deadline::After(3).PollTimeoutWithin(1000), 3);
}

}  // namespace
}  // namespace serial_test
