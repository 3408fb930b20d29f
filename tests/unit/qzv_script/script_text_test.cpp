// Assembler and disassembler: exact round trips and line-numbered errors.
#include <gtest/gtest.h>

#include "script_bytes.h"
#include "script_text.h"

namespace qzv::script {
namespace {

using namespace test;

// Checks that the text form and the byte form of a script convert into each other without loss,
// and that bad input is refused with its position. Each row of the round-trip table is used in
// both directions: Decode and Disassemble must give its text, Assemble and Encode its bytes. A
// separate test covers spellings that the assembler accepts but the disassembler does not write.
// Assemble reports faults by line and Decode by byte offset, and each has its own table of refused
// input.
struct TextCase {
    const char* name;
    std::string text;  // as the disassembler writes it
    Bytes bytes;       // the file
};

std::vector<TextCase> TextCases()
{
    Bytes header = Header();
    // Fills the 28 bytes after the magic with A5. Such a header needs a header line to survive the
    // round trip, while the zero-filled one has none in the text.
    Bytes oddHeader = Header(0xA5);
    // A record gets its short form only if that form gives back the same bytes. A pause of 4 bytes
    // becomes a pause line, but with a fifth byte it must become an action line or the byte would
    // be lost. Numbers are little-endian: 115200 is 0x1C200 and appears as 00 C2 01 00. A trailer
    // has at most 3 bytes, because 4 would be enough for a record header.
    return {
        {"empty", "", header},
        {"send", "send 01 03 0C 00  # Reset (0x0C03)\n", Cat({header, Rec(1, {1, 3, 0x0C, 0})})},
        {"send_vendor", "send 01 10 FD 01 01  # Vendor: clock calibration (0xFD10)\n",
         Cat({header, Rec(1, {1, 0x10, 0xFD, 1, 1})})},
        {"send_unnamed", "send 01 99 FC 00  # 0xFC99\n", Cat({header, Rec(1, {1, 0x99, 0xFC, 0})})},
        {"send_event", "send 04 0E 00\n", Cat({header, Rec(1, {4, 0x0E, 0})})},
        // What the driver refuses is written as an action line.
        {"send_empty", "action 1\n", Cat({header, Rec(1, {})})},
        {"send_bad_length", "action 1 01 03 0C 01\n", Cat({header, Rec(1, {1, 3, 0x0C, 1})})},
        {"serial_rate_hw", "serial 921600 1\n", Cat({header, Rec(3, Cat({Le32(921600), Le32(1)}))})},
        {"serial_zero_none", "serial 0 0\n", Cat({header, Rec(3, Cat({Le32(0), Le32(0)}))})},
        {"serial_keep_keep", "serial keep keep\n",
         Cat({header, Rec(3, Cat({Le32(0xFFFFFFFF), Le32(0xFFFFFFFF)}))})},
        {"pause", "pause 4294967294\n", Cat({header, Rec(4, Le32(0xFFFFFFFE))})},
        {"include", "include qzv48_6.x_common.bts\n", Cat({header, Rec(5, Name("qzv48_6.x_common.bts"))})},
        {"other_type", "action 2 DE AD\n", Cat({header, Rec(2, {0xDE, 0xAD})})},
        {"other_type_empty", "action 65535\n", Cat({header, Rec(0xFFFF, {})})},
        {"header", "header " + std::string("A5 ") + [] {
             std::string s;
             for (int i = 0; i < 27; i++) s += i ? " A5" : "A5";
             return s;
         }() + "\n",
         oddHeader},
        {"trailer_1", "trailer 01\n", Cat({header, {1}})},
        {"trailer_3", "pause 1\ntrailer 01 02 03\n", Cat({header, Rec(4, Le32(1)), {1, 2, 3}})},
        // Records that the short forms cannot reproduce.
        {"serial_extra", "action 3 00 C2 01 00 01 00 00 00 FF\n",
         Cat({header, Rec(3, Cat({Le32(115200), Le32(1), {0xFF}}))})},
        {"serial_short", "action 3 00 C2 01 00\n", Cat({header, Rec(3, Le32(115200))})},
        {"serial_other_mode", "action 3 FF FF FF FF 05 00 00 00\n",
         Cat({header, Rec(3, Cat({Le32(0xFFFFFFFF), Le32(5)}))})},
        {"pause_extra", "action 4 0A 00 00 00 00\n", Cat({header, Rec(4, Cat({Le32(10), {0}}))})},
        {"pause_short", "action 4 0A\n", Cat({header, Rec(4, {10})})},
        {"include_after_nul", "action 5 61 00 62\n", Cat({header, Rec(5, {'a', 0, 'b'})})},
        {"include_no_nul", "action 5 61 62\n", Cat({header, Rec(5, {'a', 'b'})})},
        {"include_empty_name", "action 5 00\n", Cat({header, Rec(5, {0})})},
        {"include_blank", "action 5 61 20 62 00\n", Cat({header, Rec(5, Name("a b"))})},
        {"include_hash", "action 5 61 23 00\n", Cat({header, Rec(5, Name("a#"))})},
        {"params_520", "action 9 " + [] {
             std::string s;
             for (int i = 0; i < 520; i++) s += i ? " 00" : "00";
             return s;
         }() + "\n",
         Cat({header, Rec(9, Bytes(520, 0))})},
    };
}

// Holds no state; TEST_P needs a class that carries the parameter type.
class RoundTrip : public ::testing::TestWithParam<TextCase> {};

TEST_P(RoundTrip, TextAndBytesGiveEachOther)
{
    const TextCase& c = GetParam();
    DecodeError fault;
    std::optional<Image> decoded = Decode(c.bytes, &fault);
    // Has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << fault.what;
    EXPECT_EQ(Disassemble(*decoded), c.text);

    AsmError error;
    // Starts from the table's text and not from the disassembler's output, so a mistake made alike
    // in both directions cannot cancel itself out.
    std::optional<Image> assembled = Assemble(c.text, &error);
    ASSERT_TRUE(assembled) << "line " << error.line << ": " << error.what;
    EXPECT_EQ(Encode(*assembled), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, RoundTrip, ::testing::ValuesIn(TextCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Assemble, AcceptsCommentsHexRunsAndNumberBases)
{
    // Mixes a comment line, a blank line, lower-case hex without blanks, a CR LF line end and
    // hexadecimal numbers: 0x1C200 is 115200 and 0x10 is 16.
    const std::string text =
        "# a comment line\n"
        "\n"
        "send 01030c00   # trailing comment\r\n"
        "serial 0x1C200 keep\n"
        "pause 0x10\n";
    AsmError error;
    std::optional<Image> image = Assemble(text, &error);
    ASSERT_TRUE(image) << error.what;
    Bytes expected = Cat({Header(), Rec(1, {1, 3, 0x0C, 0}),
                          Rec(3, Cat({Le32(115200), Le32(0xFFFFFFFF)})), Rec(4, Le32(16))});
    EXPECT_EQ(Encode(*image), expected);
    // Assembled records carry the offset they will have in the file: the first one takes 4 + 4
    // bytes after the 32-byte header.
    EXPECT_EQ(image->records[1].offset, 32u + 8u);
}

// Lines count from 1, blank lines included, and the message is matched as a substring.
struct AsmErrorCase {
    const char* name;
    std::string text;
    size_t line;
    const char* what;
};

class AssembleError : public ::testing::TestWithParam<AsmErrorCase> {};

TEST_P(AssembleError, NamesTheLine)
{
    const AsmErrorCase& c = GetParam();
    AsmError error;
    EXPECT_FALSE(Assemble(c.text, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.what.find(c.what), std::string::npos) << error.what;
}

// Several rows sit just past a limit: 4294967296 needs 33 bits, action type 65536 needs 17, and a
// name of 520 letters makes 521 bytes with its NUL. In header_twice the 56 digits are a complete
// header of 28 bytes, so the first line is accepted and the second line is the one refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssembleError,
    ::testing::Values(
        AsmErrorCase{"unknown", "pause 1\nfly 2\n", 2, "unknown statement 'fly'"},
        AsmErrorCase{"odd_hex", "send 013\n", 1, "whole number of hex bytes"},
        AsmErrorCase{"bad_hex", "\nsend 0g\n", 2, "not hex bytes"},
        AsmErrorCase{"serial_args", "serial 9600\n", 1, "serial <baud|keep> <0|1|keep>"},
        AsmErrorCase{"serial_mode", "serial 9600 2\n", 1, "use an action line"},
        AsmErrorCase{"pause_range", "pause 4294967296\n", 1, "not a number"},
        AsmErrorCase{"pause_text", "pause soon\n", 1, "not a number"},
        AsmErrorCase{"include_args", "include a b\n", 1, "include <name>"},
        AsmErrorCase{"action_type", "action 65536 00\n", 1, "not a number"},
        AsmErrorCase{"too_many_params", "include " + std::string(520, 'a') + "\n", 1, "at most 520"},
        AsmErrorCase{"header_size", "header 00 00\n", 1, "28 bytes"},
        AsmErrorCase{"header_twice", "header " + std::string(56, '0') + "\nheader\n", 2,
                     "second header"},
        AsmErrorCase{"trailer_size", "trailer 01 02 03 04\n", 1, "1 to 3 bytes"},
        AsmErrorCase{"after_trailer", "trailer 01\npause 1\n", 2, "follow the trailer"},
        // What check would reject, asm refuses at its line.
        AsmErrorCase{"send_empty", "pause 1\nsend\n", 2, "send action without a packet"},
        AsmErrorCase{"send_length", "send 01 03 0c 01\n", 1, "disagrees with its parameter length byte"},
        AsmErrorCase{"send_short", "send 01 03\n", 1, "disagrees with its parameter length byte"},
        AsmErrorCase{"pause_forever", "pause 0xFFFFFFFF\n", 1, "pause without end"},
        AsmErrorCase{"include_path", "include ../x.bts\n", 1, "not a file inside the Windows folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// The offset is where the faulty record starts, or 0 for a fault of the header, and not the
// position of the bad byte.
struct DecodeErrorCase {
    const char* name;
    Bytes bytes;
    size_t offset;
    const char* what;
};

class DecodeRefuses : public ::testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeRefuses, WhatTheDriverCannotRead)
{
    const DecodeErrorCase& c = GetParam();
    DecodeError fault;
    EXPECT_FALSE(Decode(c.bytes, &fault));
    EXPECT_EQ(fault.offset, c.offset);
    EXPECT_NE(fault.what.find(c.what), std::string::npos) << fault.what;
}

// The magic row holds the bytes 42 53 54 42, the real magic with its middle two swapped, so it
// would pass only if the number were read in the wrong byte order. In beyond_end a valid pause
// comes first, which puts the cut-off record at 32 + 8 = 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRefuses,
    ::testing::Values(
        DecodeErrorCase{"short_header", Bytes(31, 0x42), 0,
                        "shorter than the 32-byte header"},
        DecodeErrorCase{"magic", Cat({Le32(0x42545342), Bytes(28, 0)}), 0, "magic 42545342"},
        DecodeErrorCase{"length_521", Cat({Header(), Rec(1, Bytes(521, 0))}), 32,
                        "521 parameter bytes, more than 520"},
        DecodeErrorCase{"beyond_end", Cat({Header(), Rec(4, Le32(1)), Rec(1, {1, 2}, 3)}), 40,
                        "needs 3 parameter bytes, the file holds 2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qzv::script
