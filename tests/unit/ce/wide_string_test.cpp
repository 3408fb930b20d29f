// wcstoul as the registry's list parser relies on it, and the string
// routines beside it.
#include "platform_fixture.h"

namespace {

// A row holds only if both the value and the stopping point match. The count is what tells a
// parsed zero from no number at all: "0X" gives 0 with 1 character consumed, "zz" gives 0 with
// none.
struct ParseCase {
    std::u16string text;
    int base;
    DWORD expected;
    size_t consumed;  // characters up to where it stopped
};

TEST(WcstoulTest, TableOfInputs)
{
    // A minus sign negates in 32 bits, so "-10" in base 10 becomes 2^32 - 10 = 0xFFFFFFF6, yet an
    // overflowing "-FFFFFFFFF" stays at the ceiling. In base 2, "101102" stops before the 2 and
    // yields 10110 = 22.
    const ParseCase cases[] = {
        {u"  1A", 16, 0x1A, 4},
        {u"+ff", 16, 0xFF, 3},
        {u"-1", 16, 0xFFFFFFFFu, 2},
        {u"-10", 10, 0xFFFFFFF6u, 3},
        {u"0x1f", 16, 0x1F, 4},
        {u"0X1F", 16, 0x1F, 4},
        {u"0X", 16, 0, 1},    // the 0 only; the X is not a prefix without digits
        {u"0xg", 16, 0, 1},
        {u"zz", 16, 0, 0},
        {u"", 16, 0, 0},
        {u"   ", 16, 0, 0},
        {u"-", 16, 0, 0},
        {u"- 1", 16, 0, 0},
        {u"FFFFFFFF", 16, 0xFFFFFFFFu, 8},
        {u"FFFFFFFFF", 16, 0xFFFFFFFFu, 9},  // saturates, still consumes every digit
        {u"-FFFFFFFFF", 16, 0xFFFFFFFFu, 10},
        {u"100000000", 16, 0xFFFFFFFFu, 9},
        {u"12,34", 16, 0x12, 2},
        {u"\t\r\n 7 ", 16, 7, 5},
        {u"0x10", 10, 0, 1},  // no prefix in base 10
        {u"4294967295", 10, 0xFFFFFFFFu, 10},
        {u"4294967296", 10, 0xFFFFFFFFu, 10},
        {u"123abc", 10, 123, 3},
        {u"101102", 2, 22, 5},
        {u"zZ", 36, 35 * 36 + 35, 2},
        {u"12", 1, 0, 0},   // bad bases convert nothing
        {u"12", 37, 0, 0},
    };
    for (const ParseCase& c : cases) {
        WCHAR* pEnd = nullptr;
        DWORD value = wcstoul(c.text.c_str(), &pEnd, c.base);
        std::string label = ce::ToUtf8(c.text) + " base " + std::to_string(c.base);
        EXPECT_EQ(value, c.expected) << label;
        // The distance is in characters, not bytes, and includes skipped blanks and the sign: four
        // blanks and the 7 make 5.
        EXPECT_EQ(static_cast<size_t>(pEnd - c.text.c_str()), c.consumed) << label;
    }
    // The end pointer is optional.
    EXPECT_EQ(wcstoul(u"2a", nullptr, 16), 0x2Au);
}

TEST(WideStringTest, LengthCopyAndCompare)
{
    EXPECT_EQ(wcslen(u""), 0u);
    EXPECT_EQ(wcslen(u"COM2:"), 5u);
    // Filled with x so that a copy running on past its terminator shows: "abc" occupies indexes 0
    // to 3, and index 4 must keep its x.
    WCHAR buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    EXPECT_EQ(wcscpy(buffer, u"abc"), buffer);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(buffer[4], u'x');
    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        int sign;
    } cases[] = {{u"", u"", 0},       {u"a", u"a", 0},  {u"a", u"b", -1},
                 {u"b", u"a", 1},     {u"ab", u"a", 1}, {u"a", u"ab", -1},
                 {u"\xFFFF", u"a", 1}};
    for (const Case& c : cases) {
        int result = wcscmp(c.a, c.b);
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before
        // comparing. The 0xFFFF row needs unsigned characters; as a signed 16-bit value it would
        // sort below "a".
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << ce::ToUtf8(c.a) << " " << ce::ToUtf8(c.b);
    }
}

}  // namespace
