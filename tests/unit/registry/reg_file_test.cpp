// .reg files: every value form, deletions and overrides, encodings, and
// malformed files, which must be refused whole with file and line.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "registry_test_util.h"

namespace {

using qzv::test::Bytes;
using qzv::test::TempDir;
using qzv::test::Utf16File;

// Loads .reg texts into the host registry and reads the result back through the registry
// functions. The registry is shared by the whole process, so the fixture empties it around each
// test. One table holds value lines with the exact bytes they must store; another holds malformed
// files, where an export taken before and after shows that nothing was applied. The remaining
// tests cover encodings, overriding and deleting, the size limits, loading from disk and the
// platform files in the source tree.
const HKEY HKLM = HKEY_LOCAL_MACHINE;
// Levels are counted below the root key: a path of 512 names loads and one of 513 is refused.
const size_t kMaxDepth = 512;

class RegFileTest : public ::testing::Test {
protected:
    // Clearing before the test drops whatever earlier code left in the registry; clearing after it
    // keeps this test's keys from reaching others.
    void SetUp() override { ce::ClearRegistry(); }
    void TearDown() override { ce::ClearRegistry(); }

    // The file name serves only for messages; no such file is read. ASSERT_TRUE needs a function
    // returning void, and on failure it leaves only this function, so the calling test goes on
    // with the registry as it is.
    static void Load(const std::string& text)
    {
        std::string error;
        ASSERT_TRUE(ce::LoadRegText(text, "test.reg", &error)) << error;
    }
};

struct FormCase {
    const char* name;
    std::string line;  // under [HKEY_LOCAL_MACHINE\T]
    DWORD type;
    // The raw bytes as stored. Text is UTF-16 little-endian with its terminating NUL, so an empty
    // string still has two bytes.
    std::vector<BYTE> data;
    // Rows leave this out unless the line uses another name. An empty name stands for the key's
    // default value, written as @ in the file.
    std::u16string valueName = u"v";
};

// Text is stored with two bytes a character: "9600" gives (4 + 1) * 2 = 10. A dword is written as
// hex digits and stored low byte first, so 0001c200 becomes 00 C2 01 00. In a multi_sz list each
// string has its NUL and one more NUL ends the list: no strings give 2 bytes, one empty string
// gives 4, and "a","b" gives 10. The hex forms with a type in parentheses keep their bytes
// unchecked, even two bytes for a dword.
const FormCase kForms[] = {
    {"Text", R"("v"="COM2:")", REG_SZ, Bytes(u"COM2:", true)},
    {"FourCharactersAreTenBytes", R"("v"="9600")", REG_SZ, Bytes(u"9600", true)},
    {"Escapes", R"("v"="a\\b\"c")", REG_SZ, Bytes(u"a\\b\"c", true)},
    {"EmptyText", R"("v"="")", REG_SZ, {0, 0}},
    {"Utf8Text", "\"v\"=\"\xC3\xA9\xE2\x82\xAC\"", REG_SZ, {0xE9, 0x00, 0xAC, 0x20, 0, 0}},
    {"SemicolonInsideTextIsNoComment", R"("v"="a;b" ; comment)", REG_SZ, Bytes(u"a;b", true)},
    {"BlanksAroundEquals", "\"v\" =\t\"x\"", REG_SZ, Bytes(u"x", true)},
    {"DefaultValue", R"(@="d")", REG_SZ, Bytes(u"d", true), u""},
    {"EscapedName", R"("a\"b"="x")", REG_SZ, Bytes(u"x", true), u"a\"b"},
    {"Dword", R"("v"=dword:0001c200)", REG_DWORD, {0x00, 0xC2, 0x01, 0x00}},
    {"DwordShortAndUpperCase", R"("v"=DWORD:FF)", REG_DWORD, {0xFF, 0, 0, 0}},
    {"DwordWithComment", R"("v"=dword:00000001 ; one)", REG_DWORD, {1, 0, 0, 0}},
    {"Hex", R"("v"=hex:01,02,ff)", REG_BINARY, {0x01, 0x02, 0xFF}},
    {"HexWithBlanksAndSingleDigits", R"("v"=hex: 0a , B ,ff)", REG_BINARY, {0x0A, 0x0B, 0xFF}},
    {"HexEmpty", R"("v"=hex:)", REG_BINARY, {}},
    {"HexContinued", "\"v\"=hex:01,02,\\\n  03,04", REG_BINARY, {1, 2, 3, 4}},
    {"HexContinuedAfterComment", "\"v\"=hex:01,\\ ; first\r\n\t02", REG_BINARY, {1, 2}},
    {"HexExpandString", R"("v"=hex(2):25,00,00,00)", REG_EXPAND_SZ, {0x25, 0, 0, 0}},
    {"HexMultiString", R"("v"=hex(7):61,00,00,00,00,00)", REG_MULTI_SZ, {0x61, 0, 0, 0, 0, 0}},
    {"HexOtherTypeKeptRaw", R"("v"=hex(b):01,02)", 11, {1, 2}},
    {"HexDwordKeptRaw", R"("v"=hex(4):01,02)", REG_DWORD, {1, 2}},
    {"MultiString", R"("v"=multi_sz:"a","b")", REG_MULTI_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
    {"MultiStringWithBlanksAndComma", R"("v"=multi_sz: "a" , "b,c")", REG_MULTI_SZ,
     {0x61, 0, 0, 0, 0x62, 0, 0x2C, 0, 0x63, 0, 0, 0, 0, 0}},
    {"MultiStringEmpty", R"("v"=multi_sz:)", REG_MULTI_SZ, {0, 0}},
    {"MultiStringOfOneEmptyString", R"("v"=multi_sz:"")", REG_MULTI_SZ, {0, 0, 0, 0}},
};

// RegFileTest already derives from the GoogleTest base class, so only the parameter interface is
// added. TestWithParam would bring in that base a second time.
class RegValueFormTest : public RegFileTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(RegValueFormTest, LoadsAsTypedBytes)
{
    const FormCase& c = GetParam();
    Load("[HKEY_LOCAL_MACHINE\\T]\n" + c.line + "\n");
    auto value = ce::GetRegValue(HKLM, u"T", c.valueName);
    // Stops here if the value is absent, since the next lines dereference it.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
    // Exactly one value may exist: neither a trailing comment nor a continuation line may have
    // turned into another.
    EXPECT_EQ(ce::EnumValueNames(HKLM, u"T").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, RegValueFormTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormCase>& info) {
                             return std::string(info.param.name);
                         });

// Lines 1-4 of most malformed files: they change the hive if anything of
// the file were applied.
const std::string kPrefix =
    "[HKEY_LOCAL_MACHINE\\Keep]\n\"v\"=dword:2\n\"gone\"=-\n[HKEY_LOCAL_MACHINE\\New]\n";

// The reason is matched as a substring of the message, and the name becomes part of the test's
// name.
struct BadCase {
    const char* name;
    std::string text;
    int line;
    const char* reason;
};

// "[HKEY_LOCAL_MACHINE\K\K...]" with the given number of levels.
std::string NestedSection(size_t levels, const std::string& name = "K")
{
    std::string line = "[HKEY_LOCAL_MACHINE";
    // The root is not counted: 513 rounds give 513 names below it, one more than allowed. With one
    // round and a long name the same function tests the length limit instead.
    for (size_t i = 0; i < levels; ++i) {
        line += "\\" + name;
    }
    return line + "]";
}

// The prefix string has to stay above this table, because globals of one file are initialized from
// top to bottom. Rows with a NUL inside pass an explicit length, since a plain literal would end
// at the NUL. The lone surrogate is appended as raw UTF-16 bytes, 00 D8 for U+D800, because valid
// UTF-8 cannot express it. The long value name has 1048576 letters and one control character,
// hence the 1048577 in its message.
const BadCase kBad[] = {
    {"UnterminatedString", kPrefix + R"("v"="abc)", 5, "unterminated string"},
    {"UnterminatedName", kPrefix + R"("v=dword:1)", 5, "unterminated string"},
    {"StringEndingInBackslash", kPrefix + R"("v"="abc\)", 5, "unterminated string"},
    {"UnknownEscape", kPrefix + R"("v"="a\nb")", 5, "unknown escape"},
    {"BadHexDigit", kPrefix + R"("v"=hex:01,0g)", 5, "bad hex byte"},
    {"HexByteOfThreeDigits", kPrefix + R"("v"=hex:001)", 5, "bad hex byte"},
    {"HexMissingByte", kPrefix + R"("v"=hex:01,,02)", 5, "missing byte"},
    {"HexTrailingComma", kPrefix + R"("v"=hex:01,)", 5, "missing byte"},
    {"HexWithoutComma", kPrefix + R"("v"=hex:01 02)", 5, "',' expected"},
    {"BadHexType", kPrefix + R"("v"=hex(z):01)", 5, "bad value type"},
    {"DwordNotHex", kPrefix + R"("v"=dword:xyz)", 5, "bad dword"},
    {"DwordOfNineDigits", kPrefix + R"("v"=dword:123456789)", 5, "bad dword"},
    {"DwordWithTrailingText", kPrefix + R"("v"=dword:1 2)", 5, "bad dword"},
    {"DwordEmpty", kPrefix + R"("v"=dword:)", 5, "bad dword"},
    {"UnknownDataForm", kPrefix + R"("v"=qword:1)", 5, "unknown value data"},
    {"BareNumber", kPrefix + R"("v"=5)", 5, "unknown value data"},
    {"MissingEquals", kPrefix + R"("v" "x")", 5, "'=' expected"},
    {"TextAfterValue", kPrefix + R"("v"="a" b)", 5, "unexpected text after the value"},
    {"MultiStringUnquoted", kPrefix + R"("v"=multi_sz:a)", 5, "quoted string expected"},
    {"MultiStringWithoutComma", kPrefix + R"("v"=multi_sz:"a" "b")", 5, "',' expected"},
    {"ValueBeforeAnySection", "\"v\"=dword:1\n[HKEY_LOCAL_MACHINE\\New]\n", 1,
     "value before any [key] section"},
    {"ValueAfterHeaderBeforeSection", "REGEDIT4\n\n\"v\"=dword:1\n", 3,
     "value before any [key] section"},
    {"UnknownRoot", kPrefix + "[HKEY_LOCAL_MASHEEN\\A]", 5, "unknown root key"},
    {"MissingBracket", kPrefix + "[HKEY_LOCAL_MACHINE\\A", 5, "missing ']'"},
    {"EmptyKeyName", kPrefix + "[HKEY_LOCAL_MACHINE\\A\\\\B]", 5, "empty key name"},
    {"RootWithTrailingBackslash", kPrefix + "[HKEY_LOCAL_MACHINE\\]", 5, "empty key name"},
    {"KeyNameWithTab", kPrefix + "[HKEY_LOCAL_MACHINE\\A\tB]", 5, "control character U+0009"},
    {"KeyNameWithControlByte", kPrefix + "[HKEY_LOCAL_MACHINE\\A\x01]", 5,
     "control character U+0001 in key name 'A?'"},
    {"ValueNameWithTab", kPrefix + "\"a\tb\"=dword:1", 5, "control character U+0009 in value name"},
    {"KeyNameWithLoneSurrogate",
     Utf16File(kPrefix) + std::string("[\0H\0K\0L\0M\0\\\0A\0\x00\xD8]\0", 18), 5,
     "unpaired surrogate U+D800 in key name 'A?'"},
    {"KeyNameTooLong", kPrefix + NestedSection(1, std::string(256, 'n')), 5,
     "key name of 256 characters (at most 255)"},
    {"KeyNestedTooDeep", kPrefix + NestedSection(513), 5, "513 levels deep (at most 512)"},
    {"KeyNestedFarTooDeep", kPrefix + NestedSection(20000), 5, "20000 levels deep"},
    // A long name is quoted cut short, so the message stays one short line.
    {"LongValueNameWithControlByte", kPrefix + "\"" + std::string(1 << 20, 'v') + "\x01\"=dword:1", 5,
     "control character U+0001 in value name 'vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv...' "
     "(1048577 characters)"},
    {"LongUnknownRoot", kPrefix + "[" + std::string(1 << 20, 'R') + "]", 5, "...' (1048576 characters)"},
    {"LongKeyPathWithEmptyName", kPrefix + "[HKEY_LOCAL_MACHINE\\" + std::string(100000, 'k') + "\\\\x]", 5,
     "empty key name in 'HKEY_LOCAL_MACHINE\\kkk"},
    {"TextAfterSection", kPrefix + "[HKEY_LOCAL_MACHINE\\A] x", 5, "unexpected text after ']'"},
    {"DeletingARoot", kPrefix + "[-HKEY_LOCAL_MACHINE]", 5, "root key cannot be deleted"},
    {"ValueInDeletionSection", kPrefix + "[-HKEY_LOCAL_MACHINE\\Keep]\n\"v\"=dword:1", 6,
     "[-key] section"},
    {"HeaderNotFirst", kPrefix + "REGEDIT4", 5, "header must be the first line"},
    {"Garbage", kPrefix + "junk", 5, "expected a [key] section"},
    {"FaultOnAContinuedLine", kPrefix + "\"v\"=hex:01,\\\n  zz", 6, "bad hex byte"},
    {"FaultAfterCrLfLines", "[HKEY_LOCAL_MACHINE\\New]\r\n\r\n\"v\"=dword:q\r\n", 3, "bad dword"},
    {"InvalidUtf8", kPrefix + "\"v\"=\"\xC3\x28\"", 5, "invalid UTF-8"},
    {"TruncatedUtf8", kPrefix + "\"v\"=\"\xE2\x82", 5, "invalid UTF-8"},
    {"NulByte", kPrefix + std::string("\"v\"=\"a\0\"", 7), 5, "NUL"},
    {"Utf16WithOddByteCount", Utf16File(kPrefix + "\"v\"=\"a\"") + "x", 5, "odd number of bytes"},
    {"Utf16WithNul", Utf16File(kPrefix + std::string("\"v\"=\"a\0\"", 7)), 5, "NUL"},
};

class RegMalformedTest : public RegFileTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(RegMalformedTest, IsRefusedWholeWithFileAndLine)
{
    const BadCase& c = GetParam();
    // This state is chosen so that each statement of the prefix would change it: the value 1 would
    // become 2, "gone" would vanish and a key New would appear.
    Load("[HKEY_LOCAL_MACHINE\\Keep]\n\"v\"=dword:1\n\"gone\"=\"still here\"\n");
    std::string before = ce::ExportRegText(HKLM, u"");

    std::string error;
    // The fault comes after valid statements in most rows, so the loader must not apply anything
    // until the whole text has been accepted.
    EXPECT_FALSE(ce::LoadRegText(c.text, "bad.reg", &error));
    std::string where = "bad.reg:" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 finds the text only at the very start, so the message
    // must begin with, for example, "bad.reg:5: ".
    EXPECT_EQ(error.rfind(where, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error.substr(0, 300);
    // Some rows hold names of a million characters; the limit makes sure that they are shortened
    // in the message. The printed text is cut as well, so that a failure stays readable.
    EXPECT_LE(error.size(), 200u) << error.substr(0, 300);
    // The export covers the whole tree below the root, so a change to a key that this test does
    // not name would be seen too.
    EXPECT_EQ(ce::ExportRegText(HKLM, u""), before) << "part of the file was applied";
}

INSTANTIATE_TEST_SUITE_P(Files, RegMalformedTest, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

// The same value in every header, line-end and encoding variant.
TEST_F(RegFileTest, HeadersLineEndsAndEncodings)
{
    // The value is one character outside ASCII, the UTF-8 bytes C3 A9 for U+00E9. A file read in
    // the wrong encoding would give different text, which plain letters could hide.
    const std::string body = "[HKEY_LOCAL_MACHINE\\E]\n\"v\"=\"\xC3\xA9\"\n";
    // The variants with CR LF and CR are written out because the common body ends its lines with
    // LF. The one with CR also has no line end after its last value.
    const struct {
        const char* name;
        std::string file;
    } kFiles[] = {
        {"no header", body},
        {"REGEDIT4", "REGEDIT4\n\n" + body},
        {"version 5 header", "Windows Registry Editor Version 5.00\r\n\r\n" + body},
        {"CR LF", "[HKEY_LOCAL_MACHINE\\E]\r\n\"v\"=\"\xC3\xA9\"\r\n"},
        {"CR", "[HKEY_LOCAL_MACHINE\\E]\r\"v\"=\"\xC3\xA9\""},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + body},
        {"UTF-16LE", Utf16File("REGEDIT4\r\n" + body)},
        {"UTF-16BE", Utf16File(body, true)},
        {"short root name", "[HKLM\\E]\n\"v\"=\"\xC3\xA9\"\n"},
    };
    for (const auto& f : kFiles) {
        // Without this, the value loaded by the previous variant would still be there and could
        // hide one that loads nothing.
        ce::ClearRegistry();
        std::string error;
        EXPECT_TRUE(ce::LoadRegText(f.file, "e.reg", &error)) << f.name << ": " << error;
        EXPECT_EQ(ce::GetRegString(HKLM, u"E", u"v"), std::u16string(u"\u00E9")) << f.name;
    }
}

TEST_F(RegFileTest, LaterTextsOverrideValueByValueAndDeleteOnRequest)
{
    // The key B has no values and A has a subkey two levels deep, so that creating an empty key
    // and deleting a whole branch can be checked below.
    Load("[HKEY_LOCAL_MACHINE\\A]\n\"one\"=dword:1\n\"two\"=dword:2\n\"three\"=dword:3\n"
         "[HKEY_LOCAL_MACHINE\\A\\Sub\\Deeper]\n\"x\"=\"y\"\n[HKEY_LOCAL_MACHINE\\B]\n");
    // The second text spells the key and the value in another case and must still reach the first
    // ones. Deleting a value or a key that does not exist is no error.
    Load("[HKEY_LOCAL_MACHINE\\a]\n\"TWO\"=dword:00000016\n\"three\"=-\n\"absent\"=-\n"
         "[-HKEY_LOCAL_MACHINE\\A\\Sub]\n[-HKEY_LOCAL_MACHINE\\NoSuchKey]\n");
    EXPECT_EQ(ce::GetRegDword(HKLM, u"A", u"one"), 1u);
    // Dword data is hexadecimal, so 00000016 is 22 and not 16.
    EXPECT_EQ(ce::GetRegDword(HKLM, u"A", u"two"), 0x16u);
    EXPECT_FALSE(ce::GetRegValue(HKLM, u"A", u"three"));
    EXPECT_FALSE(ce::RegKeyExists(HKLM, u"A\\Sub"));
    EXPECT_TRUE(ce::RegKeyExists(HKLM, u"B"));  // an empty section creates its key
    // Names keep the spelling they were first written with.
    EXPECT_EQ(ce::EnumValueNames(HKLM, u"A"), (std::vector<std::u16string>{u"one", u"two"}));
    // The section [..\a] must not have made a second key beside A.
    EXPECT_EQ(ce::EnumSubKeys(HKLM, u""), (std::vector<std::u16string>{u"A", u"B"}));
}

// The deepest and longest keys the target allows load, export, load back
// and are freed again; the writers refuse one level more.
TEST_F(RegFileTest, KeysAtTheLimitsLoadAndExportAndDeeperOnesAreRefused)
{
    // Both limits are reached at once: one path of 512 levels and one key name of 255 characters.
    Load(NestedSection(kMaxDepth) + "\n\"v\"=dword:7\n" + NestedSection(1, std::string(255, 'n')) + "\n");
    std::u16string deepest = u"K";
    // Starts at 1 because the path already holds its first K; 511 more make 512 levels.
    for (size_t i = 1; i < kMaxDepth; ++i) {
        deepest += u"\\K";
    }
    EXPECT_EQ(ce::GetRegDword(HKLM, deepest, u"v"), 7u);
    std::string text = ce::ExportRegText(HKLM, u"");
    // The registry has to be empty before the exported text is loaded, or the old keys would
    // satisfy the checks that follow.
    ce::ClearRegistry();
    Load(text);
    EXPECT_EQ(ce::GetRegDword(HKLM, deepest, u"v"), 7u);
    EXPECT_TRUE(ce::RegKeyExists(HKLM, std::u16string(255, u'n')));

    // The functions that write keys directly keep the same limits as the loader: depth, name
    // length and no control characters in names.
    EXPECT_FALSE(ce::CreateRegKey(HKLM, deepest + u"\\K"));
    // Setting a value would have to create the missing key at level 513, so it must fail as well.
    EXPECT_FALSE(ce::SetRegDword(HKLM, deepest + u"\\K", u"v", 1));
    EXPECT_FALSE(ce::CreateRegKey(HKLM, std::u16string(256, u'n')));
    EXPECT_FALSE(ce::CreateRegKey(HKLM, u"A\tB"));
    EXPECT_FALSE(ce::SetRegDword(HKLM, u"A", std::u16string(u"a\x01", 2), 1));
    // Deleting the top key removes the 511 levels below it too.
    EXPECT_TRUE(ce::DeleteRegKey(HKLM, u"K"));
    EXPECT_FALSE(ce::RegKeyExists(HKLM, deepest));
}

TEST_F(RegFileTest, LastOfTwoEqualValuesInOneFileWins)
{
    // The second section names the same key again, and "V" means the same value as "v". The later
    // line replaces the type along with the data, from dword to text.
    Load("[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=\"text\"\n");
    EXPECT_EQ(ce::GetRegString(HKLM, u"A", u"v"), std::u16string(u"text"));
}

TEST_F(RegFileTest, FilesLoadFromDiskAndAMissingFileIsNamed)
{
    TempDir dir;
    std::string path = dir.Path() + "/extra.reg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded. Binary mode keeps the line ends as written.
    std::ofstream(path, std::ios::binary) << "[HKEY_CURRENT_USER\\U]\n\"v\"=dword:5\n";
    std::string error;
    ASSERT_TRUE(ce::LoadRegFile(path, &error)) << error;
    EXPECT_EQ(ce::GetRegDword(HKEY_CURRENT_USER, u"U", u"v"), 5u);
    // The same path under the other root must stay empty: the file named only HKEY_CURRENT_USER.
    EXPECT_FALSE(ce::GetRegDword(HKLM, u"U", u"v"));

    std::string missing = dir.Path() + "/absent.reg";
    EXPECT_FALSE(ce::LoadRegFile(missing, &error));
    // A file that cannot be opened has no line to name, so the message starts with the path and
    // goes straight to the reason.
    EXPECT_EQ(error.rfind(missing + ": cannot open", 0), 0u) << error;
}

// Reads the real files from the source tree, so an edit to one of the values checked here needs
// the same edit in this test.
TEST_F(RegFileTest, ShippedPlatformFileDeclaresTheBuiltInDevicesAndOemValues)
{
    const std::string source = qzv::test::SourceDir();
    std::string error;
    ASSERT_TRUE(ce::LoadRegFile(source + "/reg/platform.reg", &error)) << error;
    // The second file is loaded on top of the first without clearing, and the checks below look at
    // the combined result.
    ASSERT_TRUE(ce::LoadRegFile(source + "/reg/bluetooth.reg", &error)) << error;
    const std::u16string serial = u"Drivers\\BuiltIn\\Serial2";
    EXPECT_EQ(ce::GetRegString(HKLM, serial, u"Prefix"), std::u16string(u"COM"));
    EXPECT_EQ(ce::GetRegDword(HKLM, serial, u"Index"), 2u);
    EXPECT_EQ(ce::GetRegString(HKLM, serial, u"Dll"), std::u16string(u"serial.dll"));
    EXPECT_EQ(ce::GetRegString(HKLM, serial, u"HostPath"), std::u16string(u""));
    EXPECT_EQ(ce::GetRegString(HKLM, u"Drivers\\BuiltIn\\GPIO", u"Prefix"), std::u16string(u"GIO"));
    const std::u16string bt = u"Drivers\\BuiltIn\\QZV";
    EXPECT_EQ(ce::GetRegString(HKLM, bt, u"Prefix"), std::u16string(u"QZV"));
    EXPECT_EQ(ce::GetRegDword(HKLM, bt, u"Index"), 1u);
    EXPECT_EQ(ce::GetRegString(HKLM, bt, u"Dll"), std::u16string(u"qzvhci.dll"));
    EXPECT_EQ(ce::GetRegString(HKLM, u"Platform\\OEM", u"ModelNumber"), std::u16string(u"4420"));
    EXPECT_EQ(ce::GetRegDword(HKLM, u"Platform\\OEM", u"HardwareRevision"), 2u);
    // The port name matches the Prefix COM and the Index 2 checked above for Serial2. The three
    // values belong together: a change to one of them means a change to the others.
    EXPECT_EQ(ce::GetRegString(HKLM, u"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1",
                               u"Name"),
              std::u16string(u"COM2:"));
}

}  // namespace
