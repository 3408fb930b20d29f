// check: every fault the driver would meet, named by file and offset.
#include <gtest/gtest.h>

#include <filesystem>

#include "script_bytes.h"
#include "script_check.h"
#include "support/temp_dir.h"

namespace qzv::script {
namespace {

using namespace test;
using qzv::test::TempDir;

// Writes small script files into a temporary folder, runs CheckScript on the top one and compares
// the messages it returns by count, file, offset and wording. Faults of a single record go through
// a parameter table that puts the record at a fixed offset; the later tests build several files to
// cover nesting, cycles, depth, sharing and subfolders. The last test calls IsSafeScriptName
// directly and needs no files. Most assertions print the joined messages on failure, so a wrong
// count shows what was reported.
std::string Joined(const std::vector<CheckMessage>& messages)
{
    std::string out;
    for (const CheckMessage& m : messages) out += FormatCheckMessage(m) + "\n";
    return out;
}

// The name becomes the suffix of the test's name, so it has to be unique and made of letters,
// digits and underscores. The expected text is matched as a substring, which leaves the rest of
// the message free to change.
struct RecordCase {
    const char* name;
    Bytes record;
    const char* what;  // nullptr: no message
};

class CheckOneRecord : public ::testing::TestWithParam<RecordCase> {
protected:
    // GoogleTest builds a new fixture for each parameter, so a file written for one case cannot
    // satisfy the include of another.
    TempDir m_dir;
};

TEST_P(CheckOneRecord, ReportsAtTheRecordsOffset)
{
    const RecordCase& c = GetParam();
    // A header without records is a valid script, so the cases that include this file get no
    // message from inside it.
    m_dir.Write("other.bts", Header());
    // The leading pause takes 4 bytes of record header and 4 of parameters, which puts the record
    // under test at 32 + 8 = 40. An offset of 0 or 32 would therefore show up as wrong.
    std::string path = m_dir.Write("top.bts", Cat({Header(), Rec(4, Le32(1)), c.record}));
    std::vector<CheckMessage> messages = CheckScript(path, m_dir.Path());
    if (c.what == nullptr) {
        EXPECT_TRUE(messages.empty()) << Joined(messages);
        return;
    }
    // This has to be an ASSERT: with an empty list the lines below would index past its end.
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_EQ(messages[0].file, path);
    EXPECT_EQ(messages[0].offset, 40u);
    EXPECT_NE(messages[0].what.find(c.what), std::string::npos) << messages[0].what;
}

std::vector<RecordCase> RecordCases()
{
    // Two little-endian 32-bit values make 8 bytes, the size a serial record needs; serial_7 cuts
    // off the last one.
    Bytes serial = Cat({Le32(115200), Le32(1)});
    // The room cases add the parameter bytes to the name widened to two bytes a character, NUL
    // included. "other.bts" with 250 more bytes gives 260 + 20 = 280 and passes; 200 letters give
    // 260 + 402 = 662, and a full record gives 520 + 20 = 540, and both are refused. The slash and
    // backslash cases are acceptable names that fail only because the folder has no "sub".
    return {
        {"send_ok", Rec(1, {1, 3, 0x0C, 0}), nullptr},
        {"acl_ok", Rec(1, {2, 1, 0, 1, 0, 9}), nullptr},
        {"send_empty", Rec(1, {}), "without a packet"},
        {"command_length", Rec(1, {1, 3, 0x0C, 1}), "disagrees with its parameter length"},
        {"command_short", Rec(1, {1, 3}), "disagrees with its parameter length"},
        {"serial_ok", Rec(3, serial), nullptr},
        {"serial_extra_ok", Rec(3, Cat({serial, {7}})), nullptr},
        {"serial_7", Rec(3, Bytes(serial.begin(), serial.begin() + 7)), "7 parameter bytes, needs 8"},
        {"pause_3", Rec(4, {1, 0, 0}), "3 parameter bytes, needs 4"},
        {"pause_forever", Rec(4, Le32(0xFFFFFFFF)), "without end"},
        {"other_type_ok", Rec(2, {1, 2, 3}), nullptr},
        {"include_ok", Rec(5, Name("other.bts")), nullptr},
        {"include_no_nul", Rec(5, {'o', 't'}), "no NUL within its 2 parameter bytes"},
        {"include_empty", Rec(5, {0}), "is not a file inside"},
        {"include_parent", Rec(5, Name("..")), "is not a file inside"},
        {"include_dots", Rec(5, Name("a..b")), "is not a file inside"},
        {"include_slash", Rec(5, Name("sub/other.bts")), "'sub/other.bts' not found in"},
        {"include_backslash", Rec(5, Name("sub\\other.bts")), "'sub\\other.bts' not found in"},
        {"include_absolute", Rec(5, Name("\\other.bts")), "is not a file inside"},
        {"include_leaving", Rec(5, Name("sub\\..\\..\\other.bts")), "is not a file inside"},
        {"include_drive", Rec(5, Name("C:other.bts")), "is not a file inside"},
        {"include_missing", Rec(5, Name("absent.bts")), "'absent.bts' not found in"},
        // Bytes after the NUL are fine while the widened name fits behind them.
        {"include_room_behind", Rec(5, Cat({Name("other.bts"), Bytes(250, 0)})), nullptr},
        {"include_widened_too_long", Rec(5, Cat({Name(std::string(200, 'a')), Bytes(59, 0)})),
         "does not fit behind 260 parameter bytes"},
        {"include_520", Rec(5, Cat({Name("other.bts"), Bytes(510, 0)})), "does not fit behind 520"},
    };
}

// ValuesIn copies the elements, so the vector returned by RecordCases may be a temporary.
INSTANTIATE_TEST_SUITE_P(Cases, CheckOneRecord, ::testing::ValuesIn(RecordCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckFile, StructuralFaultsNameTheOffset)
{
    TempDir dir;
    // Each row is wrong in one way only. The bad magic is padded to 4 + 28 = 32 bytes so that the
    // size check passes, and the 521 parameter bytes are really present so that only the limit of
    // 520 can fail. The last record claims 5 bytes and brings 1.
    struct {
        Bytes bytes;
        size_t offset;
        const char* what;
    } cases[] = {
        {Bytes(12, 0), 0, "shorter than the 32-byte header"},
        {Cat({Le32(0x12345678), Bytes(28, 0)}), 0, "magic 12345678"},
        {Cat({Header(), Rec(1, Bytes(521, 1))}), 32, "more than 520"},
        {Cat({Header(), Rec(2, {1}, 5)}), 32, "the file holds 1"},
    };
    for (const auto& c : cases) {
        std::string path = dir.Write("bad.bts", c.bytes);
        std::vector<CheckMessage> messages = CheckScript(path, dir.Path());
        ASSERT_EQ(messages.size(), 1u) << Joined(messages);
        EXPECT_EQ(messages[0].offset, c.offset);
        EXPECT_NE(messages[0].what.find(c.what), std::string::npos) << messages[0].what;
    }
}

TEST(CheckFile, NestedFaultsNameTheNestedFile)
{
    TempDir dir;
    dir.Write("inner.bts", Cat({Header(), Rec(4, {1})}));
    std::string top = dir.Write("top.bts", Cat({Header(), Rec(5, Name("inner.bts"))}));
    std::vector<CheckMessage> messages = CheckScript(top, dir.Path());
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    // The message carries the nested file's path within the folder, not the bare name from the
    // include record.
    EXPECT_EQ(messages[0].file, dir.File("inner.bts"));
    EXPECT_EQ(messages[0].offset, 32u);
    // Here the whole line is compared: path, offset and fault, joined by colons. The other tests
    // look for parts of it.
    EXPECT_EQ(FormatCheckMessage(messages[0]),
              dir.File("inner.bts") + ": offset 32: pause action with 1 parameter bytes, needs 4");
}

TEST(CheckFile, CyclesDirectAndThroughOthers)
{
    TempDir dir;
    std::string self = dir.Write("self.bts", Cat({Header(), Rec(5, Name("self.bts"))}));
    std::vector<CheckMessage> messages = CheckScript(self, dir.Path());
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].what.find("forms a cycle: self.bts"), std::string::npos) << Joined(messages);

    dir.Write("a.bts", Cat({Header(), Rec(5, Name("b.bts"))}));
    // The pause moves the include to offset 32 + 8 = 40, so the message cannot be mistaken for one
    // about the include in a.bts at 32.
    dir.Write("b.bts", Cat({Header(), Rec(4, Le32(0)), Rec(5, Name("a.bts"))}));
    messages = CheckScript(dir.File("a.bts"), dir.Path());
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    // The include that closes the ring is blamed, not the file the check started from.
    EXPECT_EQ(messages[0].file, dir.File("b.bts"));
    EXPECT_EQ(messages[0].offset, 40u);
    EXPECT_NE(messages[0].what.find("include 'a.bts' forms a cycle: "), std::string::npos)
        << messages[0].what;
    EXPECT_NE(messages[0].what.find("b.bts -> a.bts"), std::string::npos) << messages[0].what;
}

// A chain s1 -> s2 -> ... -> sN.
void WriteChain(const TempDir& dir, int levels)
{
    for (int i = 1; i <= levels; i++) {
        Bytes body = Header();
        // The last file stays a bare header, which ends the chain without a fault of its own.
        if (i < levels) body = Cat({body, Rec(5, Name("s" + std::to_string(i + 1) + ".bts"))});
        dir.Write("s" + std::to_string(i) + ".bts", body);
    }
}

TEST(CheckFile, DepthLimitIsTheDrivers)
{
    TempDir eight;
    // The top script counts as a level, so the limit allows seven includes below it.
    WriteChain(eight, SCRIPT_MAX_DEPTH);
    EXPECT_TRUE(CheckScript(eight.File("s1.bts"), eight.Path()).empty());

    TempDir nine;
    WriteChain(nine, SCRIPT_MAX_DEPTH + 1);
    std::vector<CheckMessage> messages = CheckScript(nine.File("s1.bts"), nine.Path());
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    // A chain that is too deep is reported at the top script's include, although the step too far
    // is in s8.bts; the message text carries the chain.
    EXPECT_EQ(messages[0].file, nine.File("s1.bts"));
    EXPECT_EQ(messages[0].offset, 32u);
    // The numbers are written out, so a change of SCRIPT_MAX_DEPTH has to be repeated here.
    EXPECT_NE(messages[0].what.find("nesting of 9 levels, at most 8"), std::string::npos);
    EXPECT_NE(messages[0].what.find("s8.bts -> s9.bts"), std::string::npos) << messages[0].what;
}

TEST(CheckFile, SharedNestedScriptIsCheckedOnce)
{
    TempDir dir;
    // The one-byte pause is a deliberate fault: the number of messages then tells how often the
    // file was checked.
    dir.Write("leaf.bts", Cat({Header(), Rec(4, {0})}));
    std::string top = dir.Write(
        "top.bts", Cat({Header(), Rec(5, Name("leaf.bts")), Rec(5, Name("leaf.bts"))}));
    std::vector<CheckMessage> messages = CheckScript(top, dir.Path());
    EXPECT_EQ(messages.size(), 1u) << Joined(messages);
}

TEST(CheckFile, NestedScriptInASubfolderIsFound)
{
    TempDir dir;
    std::filesystem::create_directories(dir.File("inc"));
    dir.Write("inc/leaf.bts", Cat({Header(), Rec(4, {0})}));
    // The record separates folders with a backslash while the file was written with a slash, so
    // the check has to translate the name before it opens the file.
    std::string top = dir.Write("top.bts", Cat({Header(), Rec(5, Name("inc\\leaf.bts"))}));
    std::vector<CheckMessage> messages = CheckScript(top, dir.Path());
    EXPECT_EQ(messages.size(), 1u) << Joined(messages);
    std::string missing = dir.Write("missing.bts", Cat({Header(), Rec(5, Name("inc\\none.bts"))}));
    messages = CheckScript(missing, dir.Path());
    ASSERT_FALSE(messages.empty());
    // The name is quoted as the record spells it, backslash included.
    EXPECT_NE(messages[0].what.find("nested script 'inc\\none.bts' not found"), std::string::npos)
        << Joined(messages);
}

TEST(ScriptName, SafeFormIsAFileOfTheWindowsFolder)
{
    for (const char* name : {"qzv48_6.6.15.bts", "a", "x.y.z", "name with blank", "a/b", "a\\b",
                             "a\\b.c/d.bts"}) {
        EXPECT_TRUE(IsSafeScriptName(name)) << name;
    }
    // Refused are empty parts, parts made of dots, a separator at either end, a colon in any part,
    // a control character, and two dots in a row even at the end of a longer name.
    for (const char* name : {"", ".", "..", "../x", "a/../b", "\\a", "/a", "a\\", "a//b", "./a",
                             "a\\.\\b", "C:x", "a\\C:x", "x..", "a\tb"}) {
        EXPECT_FALSE(IsSafeScriptName(name)) << name;
    }
    // The limit is inclusive: a name of exactly that many characters passes and one more fails.
    EXPECT_TRUE(IsSafeScriptName(std::string(SCRIPT_MAX_NAME_CHARS, 'a')));
    EXPECT_FALSE(IsSafeScriptName(std::string(SCRIPT_MAX_NAME_CHARS + 1, 'a')));
}

}  // namespace
}  // namespace qzv::script
