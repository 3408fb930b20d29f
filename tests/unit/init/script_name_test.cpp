// The script name: the registry's pattern is checked before it is used as a
// format, and the name must fit its buffer.
#include <gtest/gtest.h>

#include <cstdio>

#include "ce/host.h"
#include "init/init.h"
#include "support/case_name.h"

namespace {

// Tries pattern strings in two stages: the check on its own, and the formatting, which takes a
// pattern together with a 16-bit subversion and writes the finished name. Accepted conversions are
// compared with snprintf over several subversions, while fixed expected names pin down how the
// subversion is split into three numbers and how much room the buffer has. The tests of those
// fixed names also capture the debug output, because a refusal has to leave one log line and a
// success none.
struct PatternCase {
    std::u16string pattern;
    bool valid;
};

class ScriptPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ScriptPattern, OnlyUpToThreeIntegerConversions)
{
    EXPECT_EQ(IsScriptPatternValid(GetParam().pattern.c_str()), GetParam().valid)
        << ce::ToUtf8(GetParam().pattern);
}

// The rows mark the edges of what is accepted. Three conversions pass and a fourth fails, while %%
// is a literal percent sign that needs no number. Width and precision may have two digits each, as
// in %99.99d, but three digits fail, and so does a star. A single h or l is allowed, hh and ll are
// not. A percent sign left without its letter at the end fails even behind a good conversion, as
// in %lx%.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ScriptPattern,
    ::testing::Values(PatternCase{u"qzv48_%d.%d.%d.bts", true}, PatternCase{u"fixed.bts", true},
                      PatternCase{u"%x_%X_%u.bts", true}, PatternCase{u"%02d%0d%12x", true},
                      PatternCase{u"100%%_%d.bts", true}, PatternCase{u"%%%%", true},
                      PatternCase{u"%d", true}, PatternCase{u"%d%d%d%d", false},
                      PatternCase{u"%i%o%ld", true}, PatternCase{u"%hd%lu%hx", true},
                      PatternCase{u"%-d", true}, PatternCase{u"%+d% d%#o", true},
                      PatternCase{u"%#x%#X%-+ #05u", true}, PatternCase{u"%.3d%5.2x%.o", true},
                      PatternCase{u"%99.99d", true}, PatternCase{u"%i%i%i%i", false},
                      PatternCase{u"%s.bts", false}, PatternCase{u"%hs", false},
                      PatternCase{u"%lld", false}, PatternCase{u"%hhd", false},
                      PatternCase{u"%I64d", false}, PatternCase{u"%lx%", false},
                      PatternCase{u"%c", false}, PatternCase{u"%p", false}, PatternCase{u"%e", false},
                      PatternCase{u"%n", false}, PatternCase{u"%ln", false},
                      PatternCase{u"%123d", false}, PatternCase{u"%.123d", false},
                      PatternCase{u"name%", false}, PatternCase{u"%-", false}, PatternCase{u"%5", false},
                      PatternCase{u"%l", false}, PatternCase{u"%*d", false}, PatternCase{u"%.*d", false},
                      PatternCase{u"%1$d", false}, PatternCase{u"", true}),
    [](const ::testing::TestParamInfo<PatternCase>& info) {
        // The index keeps the test names distinct even if two patterns should turn into the same
        // text.
        return std::to_string(info.index) + "_" + qzv::test::CaseName(info.param.pattern);
    });

// Every accepted conversion formats as the C library formats it, for the
// three numbers of several subversions.
class ScriptPatternLikeTheCLibrary : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptPatternLikeTheCLibrary, FormatsTheSame)
{
    const std::string& pattern = GetParam();
    const std::u16string wide(pattern.begin(), pattern.end());
    // The C library is given plain unsigned arguments, so the size letters go.
    std::string plain;
    // This drops every h and l, not just those inside a conversion, so a pattern with either
    // letter in its literal text would get a wrong expectation: %ld%hd%lu becomes %d%d%u as meant,
    // but "hello%d" would become "eo%d".
    for (char ch : pattern) {
        if (ch != 'h' && ch != 'l') plain += ch;
    }
    // 0x0000 gives three zeros, for which a plain %.0d prints no digits at all; 0xFFFF gives the
    // largest numbers, 31, 15 and 127.
    for (WORD wSubversion : {0x0000, 0x1B0F, 0x9B0F, 0xFFFF, 0x0400, 0x0080}) {
        const unsigned first = (wSubversion >> 10) & 0x1F;
        // The second number has its low three bits in bits 7 to 9 and its top bit in bit 15. So
        // 0x1B0F yields 6 and 0x9B0F yields 6 + 8 = 14, while the first and third numbers are 6
        // and 15 for both.
        const unsigned second = ((wSubversion >> 7) & 0x7) | (((wSubversion >> 15) & 0x1) << 3);
        const unsigned third = wSubversion & 0x7F;
        char expected[128];
        // All three numbers are passed even if the pattern uses fewer; snprintf ignores the
        // arguments left over.
        std::snprintf(expected, sizeof expected, plain.c_str(), first, second, third);
        WCHAR szName[SCRIPT_NAME_CHARS];
        ASSERT_TRUE(FormatScriptName(wide.c_str(), wSubversion, szName)) << pattern;
        EXPECT_EQ(ce::ToUtf8(szName), expected) << pattern << " " << qzv::test::Hex(wSubversion);
    }
}

// A new row has to be ASCII, since it is widened character by character, and must format to at
// most 63 characters for each subversion, or the assertion on the result fails. The widest row
// here, %20d|%-20x, gives 41.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ScriptPatternLikeTheCLibrary,
    ::testing::Values("%d.%i.%u", "%o_%x_%X", "%ld%hd%lu", "%05d|%-5d|%5d", "%+d|% d|%+ d",
                      "%+u|% x", "%#o|%#x|%#X", "%#05x|%#5o|%-#6X", "%.3d|%.0d|%.d", "%8.3x|%-8.3o|%08.3u",
                      "%#.0o|%#.3o|%#.0x", "%-08d|%0-8d|%+05d", "%20d|%-20x", "%2d%2d%2d", "100%%_%d", "%.0u%.0x%.0o"),
    [](const ::testing::TestParamInfo<std::string>& info) { return std::to_string(info.index); });

// Because an empty name marks a refusal, a pattern that formats successfully to nothing cannot be
// expressed as a row.
struct NameCase {
    std::u16string pattern;
    WORD subversion;
    std::string name;  // empty: refused
};

class ScriptNameFormat : public ::testing::TestWithParam<NameCase> {};

TEST_P(ScriptNameFormat, FromPatternAndSubversion)
{
    const NameCase& c = GetParam();
    ce::DebugCapture log;
    // Eight extra cells behind the real buffer, filled with '#', show a write past its end; no row
    // may therefore expect FormatScriptName to put anything there.
    WCHAR szName[SCRIPT_NAME_CHARS + 8];
    std::fill(std::begin(szName), std::end(szName), u'#');
    BOOL fResult = FormatScriptName(c.pattern.c_str(), c.subversion, szName);
    EXPECT_EQ(fResult != FALSE, !c.name.empty());
    if (fResult) {
        EXPECT_EQ(ce::ToUtf8(szName), c.name);
        EXPECT_TRUE(log.Lines().empty());
    } else {
        EXPECT_EQ(log.Lines().size(), 1u);
    }
    // Nothing written beyond the 64 characters.
    for (size_t i = SCRIPT_NAME_CHARS; i < SCRIPT_NAME_CHARS + 8; i++) EXPECT_EQ(szName[i], u'#');
}

// The long rows sit on the limit of 63 characters and a terminator. 57 letters plus "6.14.15" make
// 64 and are refused; 61 letters plus "06" make 63 and pass, but with "006" they make 64 and fail.
INSTANTIATE_TEST_SUITE_P(
    Names, ScriptNameFormat,
    ::testing::Values(NameCase{u"qzv48_%d.%d.%d.bts", 0x1B0F, "qzv48_6.6.15.bts"},
                      NameCase{u"qzv48_%d.%d.%d.bts", 0x9B0F, "qzv48_6.14.15.bts"},
                      NameCase{u"qzv48_%d.%d.%d.bts", 0x8000, "qzv48_0.8.0.bts"},
                      NameCase{u"v%02x%02X%03u.bts", 0x1B0F, "v0606015.bts"},
                      NameCase{u"only_%d.bts", 0x1B0F, "only_6.bts"},
                      NameCase{u"100%%.bts", 0x1B0F, "100%.bts"},
                      NameCase{std::u16string(63, u'a'), 0x1B0F, std::string(63, 'a')},
                      // 64 would fill every cell, which the formatter leaves unterminated.
                      NameCase{std::u16string(64, u'a'), 0x1B0F, ""},
                      NameCase{std::u16string(65, u'a'), 0x1B0F, ""},
                      NameCase{std::u16string(57, u'a') + u"%d.%d.%d", 0x9B0F, ""},
                      NameCase{u"%s", 0x1B0F, ""},
                      NameCase{u"sub\\qzv48_%i.%o.%ld.bts", 0x9B0F, "sub\\qzv48_6.16.15.bts"},
                      NameCase{u"%-3d|%#x|%+d", 0x9B0F, "6  |0xe|+15"},
                      // Padding counts against the room like any character.
                      NameCase{u"%99d", 0x1B0F, ""},
                      NameCase{std::u16string(61, u'a') + u"%02d", 0x1B0F, std::string(61, 'a') + "06"},
                      NameCase{std::u16string(61, u'a') + u"%03d", 0x1B0F, ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
        return std::to_string(info.index) + "_" + qzv::test::CaseName(info.param.pattern) + "_" +
               qzv::test::Hex(info.param.subversion);
    });

// One capture collects all three refusals, so their order matters. A null pattern is logged as an
// empty one. The last pattern is valid but too long: 60 letters plus "61415" make 65 characters,
// and the line quotes the pattern, not the name.
TEST(ScriptNameFormatLog, NamesThePatternAndTheReason)
{
    ce::DebugCapture log;
    WCHAR szName[SCRIPT_NAME_CHARS];
    EXPECT_FALSE(FormatScriptName(u"%n%s", 0x1B0F, szName));
    EXPECT_FALSE(FormatScriptName(nullptr, 0x1B0F, szName));
    std::u16string longPattern = std::u16string(60, u'x') + u"%d%d%d";
    EXPECT_FALSE(FormatScriptName(longPattern.c_str(), 0x9B0F, szName));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "ERROR: HCI!StartScript: Script name pattern '%n%s' refused\r\n",
                  "ERROR: HCI!StartScript: Script name pattern '' refused\r\n",
                  "ERROR: HCI!StartScript: Script name from pattern '" + ce::ToUtf8(longPattern) +
                      "' does not fit 63 characters\r\n"}));
}

}  // namespace
