// When a comm-event wait spins before it blocks: the history of its spins.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ce/src/serial_wait_spin.h"

namespace serial_test {
namespace {

using ce::detail::serial::WaitSpin;

// One wait: 'h' a SetCommMask came during the spin (or before it), 'm' none
// came; then whether the wait after it spins.
struct SpinCase {
    const char* pszName;
    std::string waits;
    bool fNextSpins;
};

class WaitSpinTest : public ::testing::TestWithParam<SpinCase> {};

TEST_P(WaitSpinTest, NextWaitSpins)
{
    WaitSpin spin;
    std::atomic<bool> fWake{false};
    const std::atomic<bool> fStop{false};
    for (const char c : GetParam().waits) {
        fWake = c == 'h';
        EXPECT_EQ(c == 'h', spin.Spin(fWake, fStop));
    }
    EXPECT_EQ(GetParam().fNextSpins, spin.NextSpins());
}

INSTANTIATE_TEST_SUITE_P(
    Histories, WaitSpinTest,
    ::testing::Values(SpinCase{"First", "", true},
                      SpinCase{"AfterHits", "hhhhhhhh", true},
                      SpinCase{"AfterThreeMisses", "mmm", true},
                      SpinCase{"AfterFourMisses", "mmmm", false},
                      SpinCase{"MissesThatAHitInterrupted", "mmmhmmm", true},
                      SpinCase{"EverySixteenthWaitSpinsAgain", "mmmmmmmmmmmmmmm", true},
                      SpinCase{"AndOnlyThat", "mmmmmmmmmmmmmmmm", false},
                      SpinCase{"AHitOnTheRetryStartsAgain", "mmmmmmmmmmmmmmmh", true}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(WaitSpinStopTest, AStopEndsTheSpin)
{
    WaitSpin spin;
    const std::atomic<bool> fWake{false};
    const std::atomic<bool> fStop{true};
    EXPECT_TRUE(spin.Spin(fWake, fStop));
}

TEST(WaitSpinStopTest, AWaitThatDoesNotSpinStillSeesAWakeUp)
{
    WaitSpin spin;
    std::atomic<bool> fWake{false};
    const std::atomic<bool> fStop{false};
    for (unsigned i = 0; i < WaitSpin::kMisses; ++i) {
        spin.Spin(fWake, fStop);
    }
    ASSERT_FALSE(spin.NextSpins());
    fWake = true;
    EXPECT_TRUE(spin.Spin(fWake, fStop));
}

}  // namespace
}  // namespace serial_test
