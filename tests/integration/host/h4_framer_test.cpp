// The framer that cuts a host's H4 stream into packets.
#include <gtest/gtest.h>

#include "host/lib/h4_framer.h"

namespace {

using qzv::host::Bytes;
using qzv::host::H4Framer;

struct FramerCase {
    const char* name;
    Bytes stream;
    // Ranges from 0 to stream.size(). When it equals the size, the second Feed gets zero bytes and
    // the case amounts to a single delivery.
    size_t cut;                  // fed in two pieces, split here
    std::vector<Bytes> packets;  // in order
    std::vector<uint8_t> bad;    // bytes reported as bad types, in order
    size_t left;                 // bytes still buffered at the end
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on
// failure instead of a dump of the struct's bytes.
void PrintTo(const FramerCase& c, std::ostream* os)
{
    *os << c.name;
}

class H4FramerTest : public ::testing::TestWithParam<FramerCase> {};

TEST_P(H4FramerTest, CutsThePackets)
{
    const FramerCase& c = GetParam();
    H4Framer framer;
    std::vector<Bytes> packets;
    std::vector<uint8_t> bad;
    // One Feed can complete several packets, so Next is called until it answers kNeedMore, the
    // only way out of the loop. Any result other than kPacket counts as one bad byte.
    auto drain = [&] {
        Bytes packet;
        uint8_t badByte;
        for (;;) {
            H4Framer::Result r = framer.Next(&packet, &badByte);
            if (r == H4Framer::Result::kNeedMore) {
                return;
            }
            if (r == H4Framer::Result::kPacket) {
                packets.push_back(packet);
            } else {
                bad.push_back(badByte);
            }
        }
    };
    framer.Feed(c.stream.data(), c.cut);
    // Draining between the two feeds makes the framer stop on a partial packet and resume later,
    // which a single drain at the end would not exercise.
    drain();
    framer.Feed(c.stream.data() + c.cut, c.stream.size() - c.cut);
    drain();
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(framer.Buffered(), c.left);
}

// The length field is little-endian: 0x2C, 0x01 is 0x012C, or 300, so the packet has 5 + 300 = 305
// bytes. A framer that read only the low byte would cut after 44 bytes of payload.
Bytes Acl300()
{
    Bytes p{0x02, 0x01, 0x20, 0x2C, 0x01};
    p.resize(5 + 300, 0xA5);
    return p;
}

// TwoPacketsBackToBack is cut at 6, so the first feed holds one packet and half of the next
// header. A bad type costs one byte at a time, which is why the rejected event yields three
// entries. IncompleteAclWaits announces 5 bytes of payload but brings 2, so all 7 bytes stay
// buffered.
INSTANTIATE_TEST_SUITE_P(
    Streams, H4FramerTest,
    ::testing::Values(
        FramerCase{"CommandInOnePiece", {0x01, 0x03, 0x0C, 0x00}, 4, {{0x01, 0x03, 0x0C, 0x00}}, {}, 0},
        FramerCase{"CommandSplitInItsHeader", {0x01, 0x09, 0x10, 0x00}, 2, {{0x01, 0x09, 0x10, 0x00}}, {}, 0},
        FramerCase{"AclLengthIsSixteenBits", Acl300(), 5, {Acl300()}, {}, 0},
        FramerCase{"ScoWithPayload", {0x03, 0x01, 0x00, 0x02, 0xAA, 0xBB}, 3, {{0x03, 0x01, 0x00, 0x02, 0xAA, 0xBB}}, {}, 0},
        FramerCase{"TwoPacketsBackToBack", {0x01, 0x03, 0x0C, 0x00, 0x01, 0x01, 0x10, 0x00}, 6,
                   {{0x01, 0x03, 0x0C, 0x00}, {0x01, 0x01, 0x10, 0x00}}, {}, 0},
        FramerCase{"EventFromTheHostIsABadType", {0x04, 0x0E, 0x00}, 3, {}, {0x04, 0x0E, 0x00}, 0},
        FramerCase{"GarbageThenACommand", {0xFF, 0x01, 0x03, 0x0C, 0x00}, 1, {{0x01, 0x03, 0x0C, 0x00}}, {0xFF}, 0},
        FramerCase{"IncompleteAclWaits", {0x02, 0x01, 0x20, 0x05, 0x00, 0x11, 0x22}, 7, {}, {}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
