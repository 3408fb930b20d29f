// The bounded formatter: conversions, and what happens at the buffer's end.
#include <functional>
#include <vector>

#include "platform_fixture.h"

namespace {

// Checks _snwprintf, wsprintfW and _vsnwprintf by exact text, return value and untouched memory. A
// table pairs each expected string with a callable that already holds its format and arguments, so
// one parameterised test can run every row into a roomy buffer. The bounds tests then shrink the
// size passed in, put guard cells around the destination and feed in malformed formats. The last
// two cover wsprintfW, which takes no size, and the va_list form. The tests share only constant
// data and can run in any order.
struct FormatCase {
    const char* name;
    std::u16string expected;
    std::function<int(WCHAR*, size_t)> format;
};

// Rows differ in the number and types of their arguments, so each is wrapped in a lambda that fits
// the one std::function type. The lambda captures nothing: arguments must not name local
// variables, and they are evaluated at each call.
#define FMT(...) [](WCHAR* p, size_t n) { return _snwprintf(p, n, __VA_ARGS__); }

// Width is a minimum that counts the sign, so -42 under %05d gets two zeros: -0042. The h prefix
// keeps the low 16 bits: 70000 - 65536 = 4464, and 0xFFFFF prints as ffff. Null strings print as
// (null) instead of being read.
const FormatCase kConversions[] = {
    {"plain text", u"HCI!", FMT(u"HCI!")},
    {"wide string", u"[COM2:]", FMT(u"[%s]", u"COM2:")},
    {"null wide string", u"(null)", FMT(u"%s", static_cast<const WCHAR*>(nullptr))},
    {"narrow string", u"abc", FMT(u"%hs", "abc")},
    {"null narrow string", u"(null)", FMT(u"%hs", static_cast<const char*>(nullptr))},
    {"padded string", u"   ab|ab   |", FMT(u"%5s|%-5s|", u"ab", u"ab")},
    {"character", u"x=Z", FMT(u"x=%c", 'Z')},
    {"signed", u"-42 17", FMT(u"%d %i", -42, 17)},
    {"signed extremes", u"-2147483648 2147483647", FMT(u"%d %d", INT32_MIN, INT32_MAX)},
    {"unsigned", u"4294967295", FMT(u"%u", 0xFFFFFFFFu)},
    {"hex", u"beef BEEF", FMT(u"%x %X", 0xBEEFu, 0xBEEFu)},
    {"error number", u"(0x00000057)", FMT(u"(0x%08x)", 87u)},
    {"address byte", u"0A:FF", FMT(u"%02X:%02X", 10u, 255u)},
    {"zero pad after sign", u"-0042", FMT(u"%05d", -42)},
    {"width, right", u"   42", FMT(u"%5d", 42)},
    {"width, left", u"42   |", FMT(u"%-5d|", 42)},
    {"left wins over zero", u"42   |", FMT(u"%-05d|", 42)},
    {"width smaller than text", u"12345", FMT(u"%2d", 12345)},
    {"zero", u"0 0 0", FMT(u"%d %u %x", 0, 0u, 0u)},
    {"long prefix", u"-7 7 7", FMT(u"%ld %lu %lx", -7, 7u, 7u)},
    {"short prefix", u"4464 ffff", FMT(u"%hd %hx", 70000, 0xFFFFFu)},
    {"percent", u"100%", FMT(u"100%%")},
    {"version name", u"TIInit_7.2.31.bts", FMT(u"TIInit_%d.%d.%d.bts", 7, 2, 31)},
};

class FormatConversionTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatConversionTest, FormatsAsExpected)
{
    const FormatCase& c = GetParam();
    WCHAR buffer[128];
    int result = c.format(buffer, 128);
    EXPECT_EQ(result, static_cast<int>(c.expected.size()));
    // The buffer starts uninitialised and this constructor reads up to a zero cell, so the
    // comparison also needs the formatter to have written its terminator.
    EXPECT_EQ(std::u16string(buffer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants unique names, so row names must still differ after the
                             // replacement: "width, right" becomes width__right.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// Guard cells around the destination show that nothing is written beyond
// cchDest.
struct GuardedBuffer {
    // Differs from every character the tests write and from the terminator, so an overwritten cell
    // cannot pass for an intact one.
    static constexpr WCHAR kGuard = 0x7E7E;
    WCHAR cells[40];
    GuardedBuffer() { std::fill(std::begin(cells), std::end(cells), kGuard); }
    // Skips cell 0, which stays a guard against writes in front of the destination.
    WCHAR* dest() { return cells + 1; }
    // The argument is the number of cells that may have been written, counted from dest(). With 6,
    // cells 1 to 6 are ignored, and cell 0 and cells 7 to 39 must still hold the guard.
    bool GuardsIntactFrom(size_t cchDest) const
    {
        if (cells[0] != kGuard) {
            return false;
        }
        for (size_t i = 1 + cchDest; i < 40; ++i) {
            if (cells[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

// As the target's C runtime: every cell may be used, a terminator is
// written only where a cell is left, and output that does not fit leaves
// the prefix that fit, unterminated.
TEST(FormatBoundsTest, ResultAtAndAroundTheBufferSize)
{
    struct Case {
        size_t cchDest;
        int expected;
        std::u16string cells;  // what the destination holds, terminator included if any
    } cases[] = {
        {12, 10, std::u16string(u"0123456789", 11)},  // room to spare: terminated
        {11, 10, std::u16string(u"0123456789", 11)},  // fits with its terminator
        {10, 10, u"0123456789"},                      // exact fit: count, no terminator
        {9, -1, u"012345678"},                        // one short: cut, unterminated
        {2, -1, u"01"},
        {1, -1, u"0"},
        {0, -1, u""},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer;
        int result = _snwprintf(buffer.dest(), c.cchDest, u"%hs", "0123456789");
        EXPECT_EQ(result, c.expected) << c.cchDest;
        // The length is given because cut and exactly fitting output has no terminator to stop at.
        EXPECT_EQ(std::u16string(buffer.dest(), c.cells.size()), c.cells) << c.cchDest;
        // Checks from the expected contents, not from cchDest: with cchDest 12 only 11 cells are
        // written, and the unused twelfth must be untouched too.
        EXPECT_TRUE(buffer.GuardsIntactFrom(c.cells.size())) << c.cchDest;
    }
}

TEST(FormatBoundsTest, OverflowInsidePaddingOrNumberStaysBounded)
{
    GuardedBuffer buffer;
    // The full text is 00001234. Six cells take the four padding zeros and the digits 12, so the
    // cut falls inside the number.
    EXPECT_EQ(_snwprintf(buffer.dest(), 6, u"%08x", 0x1234u), -1);
    EXPECT_EQ(std::u16string(buffer.dest(), 6), u"000012");
    EXPECT_TRUE(buffer.GuardsIntactFrom(6));
    GuardedBuffer exact;
    EXPECT_EQ(_snwprintf(exact.dest(), 8, u"%08x", 0x1234u), 8);
    EXPECT_EQ(std::u16string(exact.dest(), 8), u"00001234");
    EXPECT_TRUE(exact.GuardsIntactFrom(8));
}

TEST(FormatBoundsTest, MalformedFormatsFail)
{
    struct Case {
        const char* name;
        std::function<int(WCHAR*, size_t)> format;
        std::u16string contents;  // what came before the bad conversion
    } cases[] = {
        {"unknown conversion", FMT(u"ab%q", 1), u"ab"},
        {"lone percent at end", FMT(u"ab%"), u"ab"},
        {"width without conversion", FMT(u"ab%08"), u"ab"},
        {"float", FMT(u"%f", 1.0), u""},
        {"null format", FMT(static_cast<const WCHAR*>(nullptr)), u""},
    };
    for (const Case& c : cases) {
        WCHAR buffer[32];
        EXPECT_EQ(c.format(buffer, 32), -1) << c.name;
        // Failure still leaves the text before the bad conversion, and it is terminated, since
        // this reads an uninitialised buffer up to a zero cell.
        EXPECT_EQ(std::u16string(buffer), c.contents) << c.name;
    }
}

TEST(FormatBoundsTest, WsprintfCutsAt1024Characters)
{
    // Larger than the 1024-cell limit, so a write beyond the limit lands in a guard cell and not
    // outside the vector.
    std::vector<WCHAR> buffer(1100, GuardedBuffer::kGuard);
    std::u16string longText(1500, u'y');
    EXPECT_EQ(wsprintfW(buffer.data(), u"%s", longText.c_str()), 1023);
    EXPECT_EQ(std::u16string(buffer.data()), std::u16string(1023, u'y'));
    // The 1023 characters fill cells 0 to 1022 and the terminator takes cell 1023, so cell 1024 is
    // the first that must keep its guard.
    EXPECT_EQ(buffer[1024], GuardedBuffer::kGuard);
    EXPECT_EQ(wsprintfW(buffer.data(), u"%02X:%02X", 0xABu, 1u), 5);
    EXPECT_EQ(std::u16string(buffer.data()), u"AB:01");
    EXPECT_EQ(wsprintfW(buffer.data(), u"%q"), -1);
}

TEST(FormatBoundsTest, VaListFormMatches)
{
    // A variadic lambda is the means to get a real va_list. pFormat has to be the last named
    // parameter for va_start, and va_end must run before the return.
    auto viaList = [](WCHAR* p, size_t n, const WCHAR* pFormat, ...) {
        va_list args;
        va_start(args, pFormat);
        int result = _vsnwprintf(p, n, pFormat, args);
        va_end(args);
        return result;
    };
    WCHAR buffer[32];
    EXPECT_EQ(viaList(buffer, 32, u"%s=%u", u"n", 5u), 3);
    EXPECT_EQ(std::u16string(buffer), u"n=5");
}

}  // namespace
