// ACL data modes: sink, echo, and the sources.
#include "sim_test_util.h"

namespace {

using namespace std::chrono_literals;
using simtest::Drain;
using simtest::Fixture;
using simtest::Send;
using Replies = std::vector<std::string>;

TEST(SimAclData, SinkCompletesAndCountsEchoAlsoSendsItBack) {
    Fixture f;
    Send(f.controller, "0201000300aabbcc");
    // The event 13 returns buffer credit to the host: one handle, 0001, and one completed packet.
    EXPECT_EQ(Drain(f.controller), (Replies{"0413050101000100"}));
    f.controller.Update([](sim::Config& c) { c.acl.mode = sim::AclMode::kEcho; });
    Send(f.controller, "0201000300aabbcc");  // first non-flushable goes back flushable
    Send(f.controller, "0201100100dd");      // a continuation stays one
    EXPECT_EQ(Drain(f.controller), (Replies{"0413050101000100", "0201200300aabbcc", "0413050101000100", "0201100100dd"}));
    auto s = f.controller.GetStats();
    EXPECT_EQ(s.aclIn, 3u);
    // Three packets of 3, 3 and 1 bytes came in. The first was sunk, so 3 + 1 bytes went back out.
    EXPECT_EQ(s.aclBytesIn, 7u);
    EXPECT_EQ(s.aclOut, 2u);
    EXPECT_EQ(s.aclBytesOut, 4u);
}

TEST(SimAclData, ModePerHandleOverridesTheGlobalOne) {
    Fixture f;
    // Handle 1 has no entry of its own and keeps the global sink mode; handle 2 echoes, and its
    // completion event still comes before the echo.
    f.controller.Update([](sim::Config& c) { c.aclPerHandle[0x0002].mode = sim::AclMode::kEcho; });
    Send(f.controller, "0201000100aa");
    Send(f.controller, "0202000100bb");
    EXPECT_EQ(Drain(f.controller), (Replies{"0413050101000100", "0413050102000100", "0202200100bb"}));
}

TEST(SimAclData, RatedSourceSendsOnItsHandleAtItsRate) {
    Fixture f;
    // Size 6 at 100 packets a second gives one every 10 ms, the first at once. The data is a
    // four-byte sequence number, low byte first, then a pattern that moves with it: 04 05 in
    // packet 0, 05 06 in packet 1.
    f.controller.Update([](sim::Config& c) { c.aclPerHandle[0x0005] = sim::AclSettings{sim::AclMode::kSource, 6, 100}; });
    EXPECT_EQ(Drain(f.controller), (Replies{"020520060000000000" "0405"}));  // sequence 0, then pattern
    EXPECT_EQ(*f.controller.NextDeadline(), f.clock.Now() + 10ms);
    f.clock.Advance(10ms);
    EXPECT_EQ(Drain(f.controller), (Replies{"020520060001000000" "0506"}));
    f.clock.Advance(30ms);  // a late pump catches up, but not beyond a second
    EXPECT_EQ(Drain(f.controller).size(), 3u);
    // An hour would be 360000 packets at this rate, but a gap this long is skipped and a single
    // packet goes out.
    f.clock.Advance(1h);
    EXPECT_EQ(Drain(f.controller).size(), 1u);
}

TEST(SimAclData, UnlimitedGlobalSourceSendsOnOpenConnectionsWheneverTheLineTakesMore) {
    Fixture f;
    f.controller.Update([](sim::Config& c) {
        c.timeScale = 0;
        c.acl = sim::AclSettings{sim::AclMode::kSource, 4, 0};
    });
    EXPECT_FALSE(f.controller.NextDeadline().has_value());  // no connection, nothing to send on
    Send(f.controller, "0105040d 665544332211 1800 01 00 0000 01");
    Send(f.controller, "0105040d 665544332212 1800 01 00 0000 01");
    // A rate of 0 means no limit, so the source never runs dry and Drain needs a maximum. The
    // first four packets are the status and completion events of the two connections, which is why
    // the checks start at index 4.
    Replies out = Drain(f.controller, 8);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[4].substr(0, 10), "0201200400");  // alternating between the two handles
    EXPECT_EQ(out[5].substr(0, 10), "0202200400");
    EXPECT_EQ(out[6].substr(0, 10), "0201200400");
    EXPECT_EQ(*f.controller.NextDeadline(), f.clock.Now());
    f.controller.Update([](sim::Config& c) { c.acl.mode = sim::AclMode::kSink; });
    EXPECT_TRUE(Drain(f.controller).empty());
}

TEST(SimAclData, InjectedAclOfAnySize) {
    Fixture f;
    f.controller.InjectAcl(0x0003, sim::Bytes(1500, 0x30));
    Replies out = Drain(f.controller);
    ASSERT_EQ(out.size(), 1u);
    // 1500 is 0x05dc, sent low byte first as dc05; the header adds five bytes. No connection has
    // to be open on the handle.
    EXPECT_EQ(out[0].substr(0, 10), "020320dc05");
    EXPECT_EQ(out[0].size(), 2u * 1505);
}

}  // namespace
