// The controller's side of the sleep protocol, step by step.
#include "sim_test_util.h"

namespace {

using namespace std::chrono_literals;
using simtest::Drain;
using simtest::Fixture;
using simtest::Send;
using sim::SleepState;
using Replies = std::vector<std::string>;

sim::Config IdleAfter(std::chrono::milliseconds ms) {
    sim::Config c;
    c.idleSleep = ms;
    return c;
}

// Asleep by the normal route: offer, the host's acknowledgement.
void PutToSleep(Fixture& f) {
    // ASSERT leaves just this helper and not the calling test, and it needs a void function. The
    // offer 30 is drained before the host's 31 goes in, so that the caller starts with an empty
    // output queue.
    ASSERT_TRUE(f.controller.RequestSleep());
    ASSERT_EQ(Drain(f.controller), (Replies{"30"}));
    Send(f.controller, "31");
    ASSERT_EQ(f.controller.GetSleepState(), SleepState::kAsleep);
}

TEST(SimSleep, IdleTimeOffersSleepAndTheHostsAckPutsItToSleep) {
    Fixture f(IdleAfter(200ms));
    // With idle sleep set, the deadline is the end of the idle time, so a caller that waits for it
    // pumps just when the offer is due.
    EXPECT_EQ(*f.controller.NextDeadline(), f.clock.Now() + 200ms);
    f.clock.Advance(199ms);
    EXPECT_TRUE(Drain(f.controller).empty());
    f.clock.Advance(1ms);
    EXPECT_EQ(Drain(f.controller), (Replies{"30"}));
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kSleepPending);
    Send(f.controller, "31");
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAsleep);
    EXPECT_FALSE(f.controller.NextDeadline().has_value());  // asleep: no further offers
    auto s = f.controller.GetStats();
    EXPECT_EQ(s.sleepIndSent, 1u);
    EXPECT_EQ(s.sleepAckReceived, 1u);
}

TEST(SimSleep, TrafficEitherWayRestartsTheIdleTime) {
    Fixture f(IdleAfter(200ms));
    f.clock.Advance(150ms);
    Send(f.controller, "01030c00");
    f.clock.Advance(100ms);
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));  // answer out at 250 ms
    // The command at 150 ms and its answer at 250 ms each restart the idle time. The offer is
    // therefore due at 450 ms; had input alone counted, it would have gone out at 350 ms.
    f.clock.Advance(199ms);
    EXPECT_TRUE(Drain(f.controller).empty());
    f.clock.Advance(1ms);
    EXPECT_EQ(Drain(f.controller), (Replies{"30"}));
}

TEST(SimSleep, HostWakeUpIsAnswered) {
    Fixture f;
    PutToSleep(f);
    Send(f.controller, "32");
    EXPECT_EQ(Drain(f.controller), (Replies{"33"}));
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAwake);
    Send(f.controller, "01030c00");
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));
}

TEST(SimSleep, ControllerWakesTheHostBeforeItSends) {
    Fixture f;
    PutToSleep(f);
    f.controller.InjectAcl(0x0001, {0xAB});
    EXPECT_EQ(Drain(f.controller), (Replies{"32"}));
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kWaking);
    // The second Drain also shows that the wake-up byte is sent once and not repeated while the
    // answer is outstanding.
    EXPECT_TRUE(Drain(f.controller).empty());  // held until the host answers
    Send(f.controller, "33");
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAwake);
    EXPECT_EQ(Drain(f.controller), (Replies{"0201200100ab"}));
    EXPECT_EQ(f.controller.GetStats().wakeUpAckReceived, 1u);
}

TEST(SimSleep, CrossedWakeUpsAreAnsweredAndBothSidesAreAwake) {
    Fixture f;
    PutToSleep(f);
    f.controller.InjectAcl(0x0001, {0xAB});
    EXPECT_EQ(Drain(f.controller), (Replies{"32"}));
    Send(f.controller, "32");  // the host woke us at the same moment
    // The host's own wake-up counts as proof that it is awake, so the held data follows the 33 at
    // once without waiting for the host's answer.
    EXPECT_EQ(Drain(f.controller), (Replies{"33", "0201200100ab"}));
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAwake);
    Send(f.controller, "33");  // its late answer to our WakeUpInd changes nothing
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAwake);
    auto s = f.controller.GetStats();
    EXPECT_EQ(s.crossedWakeUps, 1u);
    EXPECT_EQ(s.unexpectedSleepBytes, 1u);
}

TEST(SimSleep, PacketsWhileAsleepAreCountedAndDropped) {
    Fixture f;
    PutToSleep(f);
    Send(f.controller, "01030c00");
    EXPECT_TRUE(Drain(f.controller).empty());
    EXPECT_EQ(f.controller.GetStats().packetsWhileAsleep, 1u);
    // Unlike a command received during silence, one that arrives during sleep is not recorded
    // either.
    EXPECT_TRUE(f.controller.Commands().empty());
}

TEST(SimSleep, OutputDuringTheOfferWaitsForTheAckThenWakes) {
    Fixture f;
    ASSERT_TRUE(f.controller.RequestSleep());
    EXPECT_EQ(Drain(f.controller), (Replies{"30"}));
    f.controller.InjectAcl(0x0001, {0x01});
    EXPECT_TRUE(Drain(f.controller).empty());
    Send(f.controller, "31");
    // The acknowledgement completes the sleep, and the waiting packet then starts a wake-up at
    // once. The data is kept through both handshakes and leaves after the 33.
    EXPECT_EQ(Drain(f.controller), (Replies{"32"}));
    Send(f.controller, "33");
    EXPECT_EQ(Drain(f.controller), (Replies{"020120010001"}));
}

TEST(SimSleep, HostPacketWithdrawsTheOfferAndALateAckStillMeansAsleep) {
    Fixture f;
    ASSERT_TRUE(f.controller.RequestSleep());
    Drain(f.controller);
    Send(f.controller, "01030c00");  // sent before the host read our offer
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAwake);
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));
    // With the offer withdrawn this byte counts as unexpected, yet it must still change the state.
    // Staying awake would let the controller send to a host that believes it is asleep, without
    // waking it first.
    Send(f.controller, "31");  // the host then accepted it: it believes we sleep
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAsleep);
    auto s = f.controller.GetStats();
    EXPECT_EQ(s.sleepAborted, 1u);
    EXPECT_EQ(s.unexpectedSleepBytes, 1u);
}

TEST(SimSleep, SilencedWakeUpGetsNoAnswer) {
    Fixture f;
    PutToSleep(f);
    f.controller.Update([](sim::Config& c) { c.answerWakeUp = false; });
    Send(f.controller, "32");
    EXPECT_TRUE(Drain(f.controller).empty());
    // An ignored wake-up must leave the state alone, or the two sides would disagree about who is
    // awake.
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAsleep);
    EXPECT_EQ(f.controller.GetStats().wakeUpsIgnored, 1u);
}

TEST(SimSleep, UnexpectedBytesAreCountedWithoutChangingTheState) {
    struct Case {
        const char* byte;
        bool asleep;
    };
    // The pair of 31 and awake is left out on purpose of the rule tested here, since that byte
    // does put the controller to sleep, as the late acknowledgement above shows.
    for (Case c : {Case{"30", false}, Case{"33", false}, Case{"30", true}, Case{"31", true}, Case{"33", true}}) {
        Fixture f;
        // The 31 sent by this helper answers a real offer and is not counted as unexpected, so the
        // total below is still exactly 1.
        if (c.asleep) PutToSleep(f);
        SleepState before = f.controller.GetSleepState();
        Send(f.controller, c.byte);
        EXPECT_EQ(f.controller.GetSleepState(), before) << c.byte;
        EXPECT_EQ(f.controller.GetStats().unexpectedSleepBytes, 1u) << c.byte;
        EXPECT_TRUE(Drain(f.controller).empty()) << c.byte;
    }
}

TEST(SimSleep, InjectedSleepBytesGoFirstAndChangeNothing) {
    Fixture f;
    f.controller.InjectAcl(0x0001, {0x01});
    f.controller.InjectSleepByte(0x31);
    EXPECT_EQ(Drain(f.controller), (Replies{"31", "020120010001"}));
    EXPECT_EQ(f.controller.GetSleepState(), SleepState::kAwake);
    // The injected 31 went out on the line without touching the controller's own state, so a real
    // offer is still possible.
    EXPECT_TRUE(f.controller.RequestSleep());
    EXPECT_FALSE(f.controller.RequestSleep());  // one offer at a time
}

}  // namespace
