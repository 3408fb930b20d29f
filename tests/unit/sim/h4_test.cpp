// The host-stream parser and the packet builders.
#include "sim/h4.h"

#include "sim_test_util.h"

namespace {

using sim::H4Item;
using simtest::H;

// The cuts are offsets into the stream, in rising order and no larger than its size, since each
// piece is the unsigned difference of two neighbours. One parser takes all the pieces, so a packet
// begun in one Feed can end in a later one. Each item becomes its kind's letter plus its bytes in
// hex.
std::vector<std::string> ParseInPieces(const sim::Bytes& stream, std::vector<size_t> cuts) {
    sim::H4Parser parser;
    std::vector<std::string> items;
    auto sink = [&items](H4Item&& item) {
        const char* kind = item.kind == H4Item::kPacket ? "p:" : item.kind == H4Item::kSleepByte ? "s:" : "g:";
        items.push_back(kind + sim::ToHex(item.bytes));
    };
    size_t from = 0;
    // The stream's end is the last cut, so the tail is fed too, and an empty list means one Feed
    // of the whole stream.
    cuts.push_back(stream.size());
    for (size_t cut : cuts) {
        parser.Feed(stream.data() + from, cut - from, sink);
        from = cut;
    }
    return items;
}

// Command, sleep byte, ACL whose payload looks like sleep bytes, garbage,
// SCO, an event from the host, and a sleep byte at the end.
TEST(SimH4Parser, EverySplitOfAMixedStreamGivesTheSameItems) {
    // The ACL length 0400 is little-endian for 4, which makes 30313233 payload, while the same
    // kind of byte between packets (32, 33) is an item of its own.
    const sim::Bytes stream = H("0106fd0301a0ff" "32" "0201200400" "30313233" "ff" "030100023033" "04" "0e0101" "33");
    const std::vector<std::string> expected = {
        "p:0106fd0301a0ff", "s:32", "p:020120040030313233", "g:ff", "p:030100023033", "p:040e0101", "s:33",
    };
    EXPECT_EQ(ParseInPieces(stream, {}), expected);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(ParseInPieces(stream, {cut}), expected) << "cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(ParseInPieces(stream, everyByte), expected);
}

TEST(SimH4Parser, ZeroLengthPacketsAndLongAclComplete) {
    EXPECT_EQ(ParseInPieces(H("01030c00" "0201000000"), {}),
              (std::vector<std::string>{"p:01030c00", "p:0201000000"}));
    // The length 0001 is little-endian with a zero low byte: a parser that looked at that byte
    // alone would end the packet right after its header.
    sim::Bytes big = H("02010000" "01");  // 256 payload bytes
    big.resize(5 + 256, 0x30);
    // The cut at 3 falls before the length field, the one at 100 inside the payload.
    auto items = ParseInPieces(big, {3, 100});
    ASSERT_EQ(items.size(), 1u);
    // Two characters for "p:" and two hex digits a byte: 2 + 2 * 261 = 524.
    EXPECT_EQ(items[0].size(), 2 + 2 * big.size());
}

TEST(SimH4Parser, UnfinishedPacketStaysPendingUntilReset) {
    sim::H4Parser parser;
    int items = 0;
    // The header announces three parameter bytes and none follows, so all four bytes stay pending.
    sim::Bytes part = H("0106fd03");
    parser.Feed(part.data(), part.size(), [&](H4Item&&) { ++items; });
    EXPECT_EQ(items, 0);
    EXPECT_EQ(parser.Pending(), 4u);
    parser.Reset();
    EXPECT_EQ(parser.Pending(), 0u);
    // Had Reset left the command open, 0x33 would be its first parameter and no item would come
    // out.
    sim::Bytes next = H("33");
    parser.Feed(next.data(), next.size(), [&](H4Item&& item) {
        ++items;
        EXPECT_EQ(item.kind, H4Item::kSleepByte);
    });
    EXPECT_EQ(items, 1);
}

TEST(SimH4Builders, PacketsAsTheHostExpectsThem) {
    // Opcodes go out low byte first, 0x0C03 as 030c. The length 04 covers the packet count 01, the
    // opcode and one return byte.
    EXPECT_EQ(sim::ToHex(sim::MakeCommandComplete(0x0C03, {0x00})), "040e0401030c00");
    // Here the status comes before the packet count and the opcode, unlike in Command Complete.
    EXPECT_EQ(sim::ToHex(sim::MakeCommandStatus(0x0401, 0x00)), "040f0400010104");
    // The flags sit above the 12-bit handle: 0x2 and 0x0001 give 0x2001, sent as 0120.
    EXPECT_EQ(sim::ToHex(sim::MakeAcl(0x0001, 0x2, {0xAA, 0xBB})), "0201200200aabb");
    EXPECT_EQ(sim::ToHex(sim::MakeNumberOfCompletedPackets(0x0002, 1)), "0413050102000100");
}

TEST(SimH4Hex, ParsesSeparatorsAndRejectsJunk) {
    sim::Bytes out;
    EXPECT_TRUE(sim::ParseHex("01 0c:FD-0a", &out));
    EXPECT_EQ(out, (sim::Bytes{0x01, 0x0C, 0xFD, 0x0A}));
    // "0 1" fails because a separator may stand between bytes but not between the two digits of
    // one.
    for (const char* bad : {"0", "0x01", "zz", "0 1"}) EXPECT_FALSE(sim::ParseHex(bad, &out)) << bad;
}

}  // namespace
