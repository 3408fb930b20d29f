// The reset line and the injected faults.
#include "sim_test_util.h"

namespace {

using namespace std::chrono_literals;
using simtest::Drain;
using simtest::Fixture;
using simtest::H;
using simtest::Send;
using Replies = std::vector<std::string>;

TEST(SimResetLine, HeldControllerSendsNothingAndDropsInput) {
    Fixture f;
    f.controller.InjectGarbage();
    f.controller.SetResetLine(false);
    EXPECT_TRUE(Drain(f.controller).empty());  // what was queued is lost
    Send(f.controller, "01030c00");
    f.controller.InjectGarbage();
    f.controller.InjectSleepByte(0x33);
    EXPECT_TRUE(Drain(f.controller).empty());
    auto s = f.controller.GetStats();
    // The four bytes of the reset command are counted but never framed, so the command counter
    // stays at 0.
    EXPECT_EQ(s.bytesWhileHeld, 4u);
    EXPECT_EQ(s.commands, 0u);
    EXPECT_FALSE(s.resetLineHigh);
    EXPECT_FALSE(f.controller.NextDeadline().has_value());
}

TEST(SimResetLine, ComingUpIsAFreshStart) {
    Fixture f;
    f.controller.Update([](sim::Config& c) { c.timeScale = 0; });
    Send(f.controller, "0105040d 665544332211 1800 01 00 0000 01");
    Drain(f.controller);
    // This stops before the length byte. If the fragment survived the reset, the 01 that starts
    // the next command would be taken as its length and framing would be lost.
    Send(f.controller, "0106fd");  // a command cut short by the reset
    ASSERT_TRUE(f.controller.RequestSleep());
    f.controller.SetResetLine(false);
    // By this point there is an open connection, a partial command and a pending sleep offer. The
    // low and high pair has to clear all three.
    f.controller.SetResetLine(true);
    auto s = f.controller.GetStats();
    EXPECT_EQ(s.lineResets, 1u);
    EXPECT_EQ(s.sleepState, sim::SleepState::kAwake);
    EXPECT_EQ(s.openConnections, 0u);
    Send(f.controller, "01030c00");  // framed from scratch
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));
    EXPECT_EQ(sim::ToHex(f.controller.Commands().back()), "01030c00");
}

TEST(SimResetLine, RepeatedLevelsAreNotEdgesAndConfigurationCanStartLow) {
    sim::Config config;
    config.resetLineHigh = false;
    Fixture f(config);
    Send(f.controller, "01030c00");
    EXPECT_TRUE(Drain(f.controller).empty());
    f.controller.SetResetLine(false);
    f.controller.SetResetLine(true);
    f.controller.SetResetLine(true);
    // Starting low, there was no falling edge to count, so the one reset recorded belongs to the
    // first rise. The repeated low and the repeated high add nothing.
    EXPECT_EQ(f.controller.GetStats().lineResets, 1u);
    Send(f.controller, "01030c00");
    EXPECT_EQ(Drain(f.controller).size(), 1u);
}

TEST(SimFaults, GarbageAndOversizeGoOutBetweenPackets) {
    Fixture f;
    Send(f.controller, "01030c00");
    f.controller.InjectGarbage();
    f.controller.InjectGarbage(0x34);
    f.controller.InjectOversizeEvent(3);
    Replies out = Drain(f.controller);
    EXPECT_EQ(out, (Replies{"040e0401030c00", "ff", "34", "04ff03000102"}));
    f.controller.InjectOversizeEvent();
    out = Drain(f.controller);
    ASSERT_EQ(out.size(), 1u);
    // Without an argument the payload is 255 bytes, the largest an event's one-byte length can
    // state, plus three bytes of header.
    EXPECT_EQ(out[0].size(), 2u * 258);
    EXPECT_EQ(out[0].substr(0, 6), "04ffff");
}

TEST(SimFaults, TruncatedPacketStopsAfterItsHeader) {
    Fixture f;
    // The request is used up by one packet, so the second answer is whole. What counts as a header
    // depends on the packet type: three bytes for an event, five for ACL data with its two-byte
    // length.
    f.controller.TruncateNext();
    Send(f.controller, "01091000");
    Send(f.controller, "01030c00");
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0a", "040e0401030c00"}));
    f.controller.TruncateNext();
    f.controller.InjectAcl(0x0002, {1, 2, 3});
    EXPECT_EQ(Drain(f.controller), (Replies{"0202200300"}));
}

TEST(SimFaults, SplitPacketGoesOutInPacedPieces) {
    Fixture f;
    // An empty list of offsets cuts after each byte, so the seven-byte answer becomes seven pieces
    // with six gaps between them.
    f.controller.SplitNext({}, 50us);
    Send(f.controller, "01030c00");
    Send(f.controller, "01030c00");
    Replies pieces;
    for (int i = 0; i < 7; ++i) {
        // TakeOutput is called directly so that each piece and the gap behind it can be checked
        // one at a time. The last piece has no gap, hence the test for i < 6 below.
        auto chunk = f.controller.TakeOutput();
        ASSERT_TRUE(chunk.has_value()) << "piece " << i;
        pieces.push_back(sim::ToHex(*chunk));
        if (i < 6) {
            EXPECT_FALSE(f.controller.TakeOutput().has_value()) << "piece " << i + 1 << " before its gap";
            EXPECT_EQ(*f.controller.NextDeadline(), f.clock.Now() + 50us);
            f.clock.Advance(50us);
        }
    }
    EXPECT_EQ(pieces, (Replies{"04", "0e", "04", "01", "03", "0c", "00"}));
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));  // only the next one was split
    // The counter goes up per packet, not per piece, so eight chunks count as two events.
    EXPECT_EQ(f.controller.GetStats().eventsOut, 2u);
}

TEST(SimFaults, SleepBytesWaitUntilASplitPacketIsComplete) {
    Fixture f;
    f.controller.SplitNext({2}, 0us);
    Send(f.controller, "01030c00");
    // Taking one chunk leaves the packet half sent, which is the state the next three steps need.
    EXPECT_EQ(sim::ToHex(*f.controller.TakeOutput()), "040e");
    Send(f.controller, "32");             // answered with 0x33, but not inside the packet
    f.controller.InjectSleepByte(0x31);
    Send(f.controller, "31");             // unasked: asleep now, yet the packet is finished
    // The rest of the packet leaves first, then the sleep bytes in the order they were queued.
    // Although the host's 31 has put the controller to sleep, no wake-up byte 32 comes before the
    // remainder.
    EXPECT_EQ(Drain(f.controller), (Replies{"0401030c00", "33", "31"}));
}

TEST(SimFaults, SplitAtAnOffset) {
    // Seven bytes have six inner cut points. With cut 2 the pieces are 040e and 0401030c00, at two
    // digits per byte.
    for (size_t cut = 1; cut < 7; ++cut) {
        Fixture f;
        f.controller.SplitNext({cut}, 0us);
        Send(f.controller, "01030c00");
        Replies out = Drain(f.controller);
        const std::string whole = "040e0401030c00";
        EXPECT_EQ(out, (Replies{whole.substr(0, 2 * cut), whole.substr(2 * cut)})) << cut;
    }
}

TEST(SimFaults, SilenceAnswersNothingUntilLifted) {
    sim::Config config;
    // Without silence a sleep offer would fall due within the second that passes below, so the
    // empty output shows that offers are held back along with answers.
    config.idleSleep = 10ms;
    Fixture f(config);
    f.controller.Update([](sim::Config& c) { c.silent = true; });
    Send(f.controller, "01030c00");
    Send(f.controller, "0201000100aa");
    f.clock.Advance(1s);
    EXPECT_TRUE(Drain(f.controller).empty());
    EXPECT_FALSE(f.controller.NextDeadline().has_value());
    f.controller.InjectGarbage();  // an explicit injection still goes out
    EXPECT_EQ(Drain(f.controller), (Replies{"ff"}));
    f.controller.Update([](sim::Config& c) { c.silent = false; });
    Send(f.controller, "01030c00");
    // Just the new command is answered. The one sent during silence is lost, not saved for later.
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));
}

}  // namespace
