// Commands: what each answers, per-opcode status, version knobs, hooks,
// delays, the record of commands, inquiry and connections.
#include "sim_test_util.h"

namespace {

using namespace std::chrono_literals;
using simtest::Drain;
using simtest::Fixture;
using simtest::H;
using simtest::Send;
using Replies = std::vector<std::string>;

// The PCM codec command the driver sends after every reset.
const char kCodecConfig[] =
    "0106fd22000101401f00000100010000100001000010000100010010000100001000110001 00";

// One row of the table: a command in hex and the full list of packets it must produce. An empty
// list means that nothing may come out. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct Answer {
    const char* name;
    const char* command;
    Replies replies;
};

class SimCommandAnswer : public ::testing::TestWithParam<Answer> {};

// Each row gets a fresh controller, so rows cannot affect one another. Comparing the whole list
// also catches an extra packet, not just a wrong one.
TEST_P(SimCommandAnswer, RepliesByteForByte) {
    Fixture f;
    Send(f.controller, GetParam().command);
    EXPECT_EQ(Drain(f.controller), GetParam().replies);
}

// Multi-byte values travel low byte first. In 040e0401030c00, 04 marks an event, 0e is Command
// Complete, 04 the length, 01 the number of commands the host may send, 030c the opcode 0x0C03 and
// 00 the status. Replies with 0f are Command Status events, where the status comes first:
// 040f0402010604 is status 02 for opcode 0x0406. The two vendor limits, 0xFC00 and 0xFFFF, pin the
// range that succeeds without the controller knowing the command.
INSTANTIATE_TEST_SUITE_P(
    Table, SimCommandAnswer,
    ::testing::Values(
        Answer{"Reset", "01030c00", {"040e0401030c00"}},
        Answer{"ReadBdAddr", "01091000", {"040e0a010910001371da7d1a00"}},
        Answer{"ReadLocalVersion", "01011000", {"040e0c01011000040000040d000f1b"}},
        Answer{"ReadBufferSize", "01051000", {"040e0b01051000fd034008000200"}},
        Answer{"ReadLocalFeatures", "01031000", {"040e0c01031000fffe8dfe9bf90080"}},
        Answer{"ReadExtendedFeaturesPage0", "0104100100", {"040e0e0104100000" "01fffe8dfe9bf90080"}},
        Answer{"WriteScanEnable", "011a0c0103", {"040e04011a0c00"}},
        Answer{"VendorCodecConfig", kCodecConfig, {"040e040106fd00"}},
        Answer{"VendorLowestOpcode", "0100fc00", {"040e040100fc00"}},
        Answer{"VendorHighestOpcode", "01ffff00", {"040e0401ffff00"}},
        Answer{"UnknownCommand", "01aa0b00", {"040e0401aa0b01"}},
        Answer{"HostCompletedPacketsHasNoEvent", "01350c050101000100", {}},
        Answer{"DisconnectUnknownHandle", "010604030500 13", {"040f0402010604"}},
        Answer{"InquiryCancelWithoutInquiry", "01020400", {"040e040102040c"}},
        Answer{"InquiryParametersTooShort", "010104 02 338b", {"040f0412010104"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCommands, LocalNameIsPaddedTo248Bytes) {
    Fixture f;
    Send(f.controller, "01140c00");
    Replies out = Drain(f.controller);
    ASSERT_EQ(out.size(), 1u);
    // Three bytes of packet header, four of count, opcode and status, then the name, at two hex
    // digits per byte. The length byte fc is 252, which is 4 + 248.
    EXPECT_EQ(out[0].size(), 2u * (3 + 4 + 248));
    // Thirty digits are 15 bytes: seven before the name, seven of name and the first zero of the
    // padding.
    EXPECT_EQ(out[0].substr(0, 30), "040efc01140c00" "717a762d73696d" "00");  // "qzv-sim"
}

TEST(SimCommands, StatusPerOpcodeOverridesTheNormalAnswer) {
    Fixture f;
    f.controller.SetCommandStatus(0xFD06, 0x12);
    f.controller.SetCommandStatus(0xFD82, 0x01);
    Send(f.controller, kCodecConfig);
    Send(f.controller, "0182fd00");
    Send(f.controller, "010cfd00");  // another vendor opcode keeps status 0
    EXPECT_EQ(Drain(f.controller), (Replies{"040e040106fd12", "040e040182fd01", "040e04010cfd00"}));
    // Clearing one opcode brings back its normal status 00, seen in the last byte of the next
    // answer; until then the override holds for as many commands as arrive.
    f.controller.ClearCommandStatus(0xFD06);
    Send(f.controller, kCodecConfig);
    EXPECT_EQ(Drain(f.controller), (Replies{"040e040106fd00"}));
}

TEST(SimCommands, VersionKnobs) {
    struct Case {
        const char* name;
        std::function<void(sim::Config&)> change;
        Replies replies;
    };
    // The normal reply ends in 0d00 for the manufacturer and 0f1b for the subversion, so 0x9B0F
    // shows up as 0f9b. The short form drops the last byte and lowers the length from 0c to 0b,
    // which keeps the packet well framed. The preface leaves as a chunk of its own ahead of the
    // answer.
    const Case cases[] = {
        {"manufacturer", [](sim::Config& c) { c.manufacturer = 0x000A; }, {"040e0c01011000040000040a000f1b"}},
        {"subversion", [](sim::Config& c) { c.lmpSubversion = 0x9B0F; }, {"040e0c01011000040000040d000f9b"}},
        {"short", [](sim::Config& c) { c.versionReply = sim::VersionReply::kShort; }, {"040e0b01011000040000040d000f"}},
        {"preface", [](sim::Config& c) { c.versionPreface = H("04ff0100"); },
         {"04ff0100", "040e0c01011000040000040d000f1b"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.controller.Update(c.change);
        Send(f.controller, "01011000");
        EXPECT_EQ(Drain(f.controller), c.replies) << c.name;
    }
}

TEST(SimCommands, EveryCommandIsRecordedWholeEvenWhenSilent) {
    Fixture f;
    Send(f.controller, "01030c00");
    f.controller.Update([](sim::Config& c) { c.silent = true; });
    Send(f.controller, kCodecConfig);
    // The codec command arrived during silence, so it has no reply here, yet it must appear in the
    // record below.
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00"}));
    auto commands = f.controller.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(sim::ToHex(commands[0]), "01030c00");
    EXPECT_EQ(commands[1], H(kCodecConfig));
    EXPECT_EQ(f.controller.GetStats().commands, 2u);
    f.controller.ClearCommands();
    EXPECT_TRUE(f.controller.Commands().empty());
    EXPECT_EQ(f.controller.GetStats().commands, 2u);  // counters are not the record
}

TEST(SimCommands, BeforeHookCanAnswerInsteadAfterHookCanChangeTheAnswer) {
    Fixture f;
    f.controller.SetHooks(
        [](sim::CommandContext& ctx) {
            // Setting handled suppresses the built-in answer, so the reply pushed here, with
            // status 03, is the one the host sees. Without it the normal address reply would
            // follow.
            if (ctx.opcode == 0x1009) {
                ctx.replies.push_back(sim::MakeCommandComplete(0x1009, {0x03}));
                ctx.handled = true;
            }
        },
        [](sim::CommandContext& ctx) {
            // By now replies already holds the normal answer, so inserting at the front sends the
            // extra event 04100100 before it.
            if (ctx.opcode == 0x0C03) ctx.replies.insert(ctx.replies.begin(), sim::MakeEvent(0x10, {0x00}));
        });
    Send(f.controller, "01091000");
    Send(f.controller, "01030c00");
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401091003", "04100100", "040e0401030c00"}));
}

TEST(SimCommands, DelayedAnswerIsNotOvertakenByTheNextOne) {
    Fixture f;
    f.controller.DelayNextAnswer(100ms);
    Send(f.controller, "01030c00");
    // This answer has no delay of its own but has to queue behind the delayed one, since the host
    // expects answers in the order of its commands.
    Send(f.controller, "01091000");
    EXPECT_TRUE(Drain(f.controller).empty());
    f.clock.Advance(99ms);
    EXPECT_TRUE(Drain(f.controller).empty());
    ASSERT_TRUE(f.controller.NextDeadline().has_value());
    // Of the 100 ms, 99 have passed, so the deadline must be exactly 1 ms away; whoever pumps the
    // controller can sleep until then.
    EXPECT_EQ(*f.controller.NextDeadline(), f.clock.Now() + 1ms);
    f.clock.Advance(1ms);
    EXPECT_EQ(Drain(f.controller), (Replies{"040e0401030c00", "040e0a010910001371da7d1a00"}));
    Send(f.controller, "01030c00");  // the delay was for one answer only
    EXPECT_EQ(Drain(f.controller).size(), 1u);
}

// Builds the result expected for the device at this index. The first address byte is index + 1 and
// the byte before the final 12 is 0x34 + index, so index 1 gives 02 and 35. The packet is 18
// bytes, so its 36 digits and the terminator fit the buffer.
std::string InquiryResult(int index) {
    char text[64];
    std::snprintf(text, sizeof text, "04020f01" "%02x00007d1a00" "010000" "0c025a" "%02x12", index + 1, 0x34 + index);
    return text;
}

TEST(SimCommands, InquiryResultsSpreadOverItsLengthThenComplete) {
    Fixture f;
    Send(f.controller, "0101040533 8b9e 02 00");  // 2 * 1.28 s, no response limit
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010104"}));
    // Three results and the completion divide 2.56 s into four steps of 640 ms, so the completion
    // falls exactly at the end of the inquiry length. Each step is checked one microsecond early
    // as well, to prove that nothing leaves too soon.
    const Replies expected[] = {{InquiryResult(0)}, {InquiryResult(1)}, {InquiryResult(2)}, {"04010100"}};
    for (const Replies& step : expected) {
        f.clock.Advance(640ms - 1us);
        EXPECT_TRUE(Drain(f.controller).empty());
        f.clock.Advance(1us);
        EXPECT_EQ(Drain(f.controller), step);
    }
    Send(f.controller, "0101040533 8b9e 02 00");  // over: a new one is accepted
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010104"}));
    EXPECT_EQ(f.controller.GetStats().inquiries, 2u);
}

TEST(SimCommands, InquiryEndsWhenNumResponsesIsReached) {
    Fixture f;
    // A time scale of 0 makes the whole inquiry due at once. The last parameter, 02, then ends it
    // after two results, where the test above gets three with no limit.
    f.controller.Update([](sim::Config& c) { c.timeScale = 0; });
    Send(f.controller, "0101040533 8b9e 08 02");
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010104", InquiryResult(0), InquiryResult(1), "04010100"}));
}

TEST(SimCommands, InquiryWhileOneRunsIsRefusedAndCancelStopsIt) {
    Fixture f;
    Send(f.controller, "0101040533 8b9e 08 00");
    Send(f.controller, "0101040533 8b9e 08 00");
    Send(f.controller, "01020400");
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010104", "040f040c010104", "040e0401020400"}));
    // Length 08 means 8 * 1.28 s, or 10.24 s, so 20 s is well past the natural end. A cancelled
    // inquiry must not even send its completion event.
    f.clock.Advance(20s);
    EXPECT_TRUE(Drain(f.controller).empty());
    EXPECT_FALSE(f.controller.NextDeadline().has_value());
}

// The 0d counts 13 parameter bytes, starting with the peer address low byte first. FormatAddress
// therefore prints it in reverse order.
const char kCreateConnection[] = "0105040d 665544332211 1800 01 00 0000 01";

TEST(SimCommands, CreateConnectionThenDisconnect) {
    Fixture f;
    Send(f.controller, kCreateConnection);
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010504"}));
    f.clock.Advance(100ms);
    EXPECT_EQ(Drain(f.controller), (Replies{"04030b000100665544332211" "0100"}));
    Send(f.controller, kCreateConnection);
    f.clock.Advance(100ms);
    // The second connection gets handle 2, sent as 0200. The command status comes at once and the
    // completion event 100 ms later.
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010504", "04030b000200665544332211" "0100"}));
    auto connections = f.controller.Connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(sim::FormatAddress(connections[0].peer), "11:22:33:44:55:66");

    Send(f.controller, "01060403 0100 13");
    // The event for the closed connection carries reason 16, not the 13 that the host gave in its
    // command.
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010604", "040504000100" "16"}));
    EXPECT_EQ(f.controller.Connections().size(), 1u);
    Send(f.controller, "01060403 0100 13");  // gone now
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0402010604"}));
}

TEST(SimCommands, PageFailureCreatesNoConnection) {
    Fixture f;
    f.controller.Update([](sim::Config& c) {
        c.connectStatus = 0x04;
        c.timeScale = 0;
    });
    Send(f.controller, kCreateConnection);
    // The command itself is still accepted with status 00. The failure comes in the completion
    // event, with status 04 and handle 0000.
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010504", "04030b040000665544332211" "0100"}));
    EXPECT_TRUE(f.controller.Connections().empty());
}

TEST(SimCommands, HciResetDropsConnectionsAndAnInquiryUnderWay) {
    Fixture f;
    f.controller.Update([](sim::Config& c) { c.timeScale = 0; });
    Send(f.controller, kCreateConnection);
    Drain(f.controller);
    // The scale of 0 was there to open the connection without waiting. It has to go back to 1
    // before the inquiry, which would otherwise finish before the reset could interrupt it.
    f.controller.Update([](sim::Config& c) { c.timeScale = 1; });
    Send(f.controller, "0101040533 8b9e 08 00");
    Send(f.controller, "01030c00");
    EXPECT_EQ(Drain(f.controller), (Replies{"040f0400010104", "040e0401030c00"}));
    EXPECT_TRUE(f.controller.Connections().empty());
    EXPECT_FALSE(f.controller.NextDeadline().has_value());
    EXPECT_EQ(f.controller.GetStats().hciResets, 1u);
}

}  // namespace
