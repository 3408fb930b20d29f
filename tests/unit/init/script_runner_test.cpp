// RunScript against the simulator: the file format, each action, nesting,
// and one log line for each way of failing.
#include <algorithm>
#include <cstring>

#include "ce/host/testing.h"
#include "init/init.h"
#include "init_fixture.h"
#include "script_bytes.h"
#include "sim/h4.h"
#include "transport/transport.h"
#include "support/case_name.h"

namespace qzv::init_test {
namespace {

using Lines = std::vector<std::string>;

// Runs script files through RunScript and judges them by their traces: the result, the log lines,
// the commands that reached the simulated controller, the pauses, the port settings and the
// journal of system calls. A test writes its scripts, calls Open() and then Run(), with hooks and
// simulator settings put in place before Open() and forced call failures after it. Scripts come
// either as text through WriteScript or as raw bytes through WriteScriptBytes, the latter where
// the record itself is malformed or its exact bytes matter. Pauses double as markers, since their
// values and order show which records were carried out.
class RunScriptTest : public InitTest {
protected:
    BOOL Run(const std::u16string& name = u"t.bts") { return RunScript(&g_hci, name.c_str()); }
};

// The expected line is a bare pointer, so text put together at run time needs an owner that
// outlives the cases, as kNestedExactFitLine does.
struct FileCase {
    const char* name;
    Bytes file;
    BOOL result;
    const char* line;  // the one line logged; nullptr for none
};

// The fixture already brings the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second test base.
class RunScriptFile : public RunScriptTest, public ::testing::WithParamInterface<FileCase> {};

// A nested name of 172 characters leaves exactly its terminator's cell
// behind the 173 parameter bytes; one more character does not fit.
const std::string kNestedExactFitLine =
    "ERROR: HCI!RunScript: Failed open script file name 'Windows\\" + std::string(172, 'n') + "'\r\n";

TEST_P(RunScriptFile, ResultAndItsOneLine)
{
    const FileCase& c = GetParam();
    WriteScriptBytes("t.bts", c.file);
    Open();
    EXPECT_EQ(Run(), c.result);
    // The whole list is compared, so an additional line fails the case just as a missing one does.
    EXPECT_EQ(m_log->Lines(), c.line ? Lines{c.line} : Lines{});
    EXPECT_TRUE(Commands().empty());
}

// A file may end in fewer than the four bytes of a record header and still succeed, but not within
// its 32-byte header or within parameters. The cookie is read as a little-endian number, so 42 53
// 54 42 is logged as 42545342. The nested rows agree with a wide copy of the name placed at an
// even offset behind the parameters in 520 bytes: 173 bytes round up to 174, and 173 cells of two
// bytes end at exactly 520, while 174 bytes and 174 cells would need 522.
INSTANTIATE_TEST_SUITE_P(
    Format, RunScriptFile,
    ::testing::Values(
        FileCase{"header_only", Header(), TRUE, nullptr},
        FileCase{"trailer_1", Cat({Header(), {0x01}}), TRUE, nullptr},
        FileCase{"trailer_3", Cat({Header(), Rec(2, {}), {0x01, 0x00, 0x05}}), TRUE, nullptr},
        FileCase{"empty_file", {}, FALSE, "ERROR: HCI!RunScript: Failed read header from script file\r\n"},
        FileCase{"header_31", First(Header(), 31), FALSE,
                 "ERROR: HCI!RunScript: Failed read header from script file\r\n"},
        FileCase{"magic_swapped", Cat({{0x42, 0x53, 0x54, 0x42}, Bytes(28, 0)}), FALSE,
                 "ERROR: HCI!RunScript: Script magic number/cookie 42545342 doesn't match\r\n"},
        FileCase{"params_520", Cat({Header(), Rec(2, Bytes(520, 0x01))}), TRUE, nullptr},
        FileCase{"params_521", Cat({Header(), Rec(2, Bytes(521, 0x01))}), FALSE,
                 "ERROR: HCI!RunScript: Action parameters size too big (521)\r\n"},
        FileCase{"params_cut", Cat({Header(), Rec(2, {1, 2}, 8)}), FALSE,
                 "ERROR: HCI!RunScript: Failed read action parameters (read 2 from 8)\r\n"},
        // Skipped with its parameters, though they look like a command.
        FileCase{"other_type", Cat({Header(), Rec(2, {0x01, 0x03, 0x0C, 0x00}), Rec(0xFFFF, {})}),
                 TRUE, nullptr},
        FileCase{"serial_7", Cat({Header(), Rec(3, Bytes(7, 0xFF))}), FALSE,
                 "ERROR: HCI!RunScript: Parameters for ACTION_SERIAL_PORT too small (7)\r\n"},
        FileCase{"pause_3", Cat({Header(), Rec(4, {1, 0, 0})}), FALSE,
                 "ERROR: HCI!RunScript: Parameters for ACTION_PAUSE too small (3)\r\n"},
        FileCase{"pause_forever", Cat({Header(), Rec(4, Le32(0xFFFFFFFF))}), FALSE,
                 "ERROR: HCI!RunScript: ACTION_PAUSE without end (0xffffffff) refused\r\n"},
        FileCase{"nested_no_nul", Cat({Header(), Rec(5, {'t', '.', 'b'})}), FALSE,
                 "ERROR: HCI!RunScript: Nested script name not terminated within 3 parameter bytes\r\n"},
        FileCase{"nested_empty_params", Cat({Header(), Rec(5, {})}), FALSE,
                 "ERROR: HCI!RunScript: Nested script name not terminated within 0 parameter bytes\r\n"},
        FileCase{"nested_no_room", Cat({Header(), Rec(5, Cat({Name("x.bts"), Bytes(514, 0)}))}), FALSE,
                 "ERROR: HCI!RunScript: Nested script name of 5 characters does not fit behind 520 parameter bytes\r\n"},
        FileCase{"nested_too_long", Cat({Header(), Rec(5, Cat({Name(std::string(200, 'n')), Bytes(100, 0)}))}),
                 FALSE,
                 "ERROR: HCI!RunScript: Nested script name of 200 characters does not fit behind 301 parameter bytes\r\n"},
        FileCase{"nested_exact_room", Cat({Header(), Rec(5, Name(std::string(172, 'n')))}), FALSE,
                 kNestedExactFitLine.c_str()},
        FileCase{"nested_one_over", Cat({Header(), Rec(5, Name(std::string(173, 'n')))}), FALSE,
                 "ERROR: HCI!RunScript: Nested script name of 173 characters does not fit behind 174 parameter bytes\r\n"},
        FileCase{"nested_parent", Cat({Header(), Rec(5, Name("..\\t.bts"))}), FALSE,
                 "ERROR: HCI!RunScript: Script name '..\\t.bts' does not name a file of the Windows folder\r\n"},
        FileCase{"nested_missing", Cat({Header(), Rec(5, Name("absent.bts"))}), FALSE,
                 "ERROR: HCI!RunScript: Failed open script file name 'Windows\\absent.bts'\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunScriptTest, OpensTheFileOfTheWindowsFolderForReading)
{
    WriteScriptBytes("t.bts", Header());
    Open();
    EXPECT_TRUE(Run());
    std::vector<ce::test::JournalEntry> opens = ce::test::Journal("CreateFileW");
    ASSERT_EQ(opens.size(), 1u);
    // 0x80000000 is GENERIC_READ, so a script opened with write access as well would fail here.
    EXPECT_EQ(opens[0].args, "Windows\\t.bts 0x80000000 3");
}

TEST_F(RunScriptTest, NamesOutsideTheWindowsFolderAreRefused)
{
    Open();
    // Besides absolute paths, drive letters and parent folders, the list has names that are
    // refused for their form alone: two dots inside a file name, a doubled or trailing separator,
    // a single-dot component and a tab character. Even sub\..\t.bts is refused, though it would
    // lead back into the folder.
    for (std::u16string name :
         {u"", u".", u"..", u"..\\t.bts", u"sub\\..\\t.bts", u"sub/../../t.bts", u"sub\\..",
          u"\\Windows\\t.bts", u"/t.bts", u"\\\\host\\t.bts", u"sub\\", u"sub\\\\t.bts", u"sub//t.bts",
          u".\\t.bts", u"sub\\.\\t.bts", u"C:t.bts", u"sub\\C:t.bts", u"t..bts", u"sub\\t\tb.bts"}) {
        m_log->Clear();
        EXPECT_FALSE(Run(name));
        EXPECT_EQ(m_log->Lines(),
                  Lines{"ERROR: HCI!RunScript: Script name '" + ce::ToUtf8(name) +
                        "' does not name a file of the Windows folder\r\n"});
    }
    // The refusal has to come before the file system is touched, so no name in the list may lead
    // to an open.
    EXPECT_TRUE(ce::test::Journal("CreateFileW").empty());
}

// A relative subfolder of the Windows folder is a place for scripts, for
// the top-level script and a nested one alike.
struct SubfolderCase {
    const char* name;
    std::u16string top;  // run by name
    std::string file;    // where it lies below Windows/
    std::string nested;  // the script it includes ("" none), below Windows/
    std::vector<std::string> opened;
};

class RunScriptSubfolder : public RunScriptTest, public ::testing::WithParamInterface<SubfolderCase> {};

// The pause values tell the scripts apart: 21 is a script without an include, 22 the included one
// and 23 the rest of the script that includes it.
TEST_P(RunScriptSubfolder, OpensTheFileInsideIt)
{
    const SubfolderCase& c = GetParam();
    if (c.nested.empty()) {
        WriteScriptBytes(c.file, Cat({Header(), Rec(4, Le32(21))}));
    } else {
        std::string included = c.nested;
        // The file is created under a path with forward slashes, but the record carries
        // backslashes, which is how the expected open call spells the nested name. The top name is
        // passed on as it stands, so the Slash row expects a mix of both separators.
        std::replace(included.begin(), included.end(), '/', '\\');
        // The pause stands behind the include, so "22" before "23" shows that the nested script
        // finished first and that the outer one then went on.
        WriteScriptBytes(c.file, Cat({Header(), Rec(5, Name(included)), Rec(4, Le32(23))}));
        WriteScriptBytes(c.nested, Cat({Header(), Rec(4, Le32(22))}));
    }
    Open();
    EXPECT_TRUE(Run(c.top));
    // The first line is fetched only when the expectation fails, which means there is one; on
    // success the message is not evaluated.
    EXPECT_TRUE(m_log->Lines().empty()) << m_log->Lines()[0];
    std::vector<std::string> opened;
    for (const ce::test::JournalEntry& entry : ce::test::Journal("CreateFileW")) {
        opened.push_back(entry.args);
    }
    EXPECT_EQ(opened, c.opened);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(Sleeps(), c.nested.empty() ? Lines{"21"} : (Lines{"22", "23"}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, RunScriptSubfolder,
    ::testing::Values(
        SubfolderCase{"Backslash", u"sub\\t.bts", "sub/t.bts", "", {"Windows\\sub\\t.bts 0x80000000 3"}},
        SubfolderCase{"Slash", u"sub/t.bts", "sub/t.bts", "", {"Windows\\sub/t.bts 0x80000000 3"}},
        SubfolderCase{"TwoDeep", u"a\\b.c\\t.bts", "a/b.c/t.bts", "", {"Windows\\a\\b.c\\t.bts 0x80000000 3"}},
        SubfolderCase{"NestedInASubfolder", u"t.bts", "t.bts", "inc/leaf.bts",
                      {"Windows\\t.bts 0x80000000 3", "Windows\\inc\\leaf.bts 0x80000000 3"}},
        SubfolderCase{"BothInSubfolders", u"top\\t.bts", "top/t.bts", "inc/leaf.bts",
                      {"Windows\\top\\t.bts 0x80000000 3", "Windows\\inc\\leaf.bts 0x80000000 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunScriptTest, NestedNameLeavingTheWindowsFolderIsRefused)
{
    WriteScriptBytes("t.bts", Cat({Header(), Rec(5, Name("inc\\..\\..\\t.bts"))}));
    Open();
    EXPECT_FALSE(Run());
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Script name 'inc\\..\\..\\t.bts' does not name a file of the Windows folder\r\n"});
    // The one open is that of t.bts itself; the nested name is turned down before a second one.
    EXPECT_EQ(ce::test::Journal("CreateFileW").size(), 1u);
}

// 259 characters and the terminator: a path that would fill all 260 cells
// (the formatter's exact fit, which it leaves unterminated) is refused like
// one that overflows.
TEST_F(RunScriptTest, PathMustFitTwoHundredSixtyCharacters)
{
    Open();
    const std::u16string fits(SCRIPT_MAX_NAME_CHARS, u'a');
    // Both lengths give FALSE, so the log line makes the difference: this name passes the length
    // check and fails only because no such file exists. With the eight characters of "Windows\" in
    // front, the path has 259.
    EXPECT_FALSE(Run(fits));
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!RunScript: Failed open script file name 'Windows\\" +
                                ce::ToUtf8(fits) + "'\r\n"));
    // One character over fills all 260 cells and leaves none for the terminator; two over is a
    // plain overflow.
    for (size_t cchOver : {1u, 2u}) {
        m_log->Clear();
        const std::u16string tooLong(SCRIPT_MAX_NAME_CHARS + cchOver, u'a');
        EXPECT_FALSE(Run(tooLong));
        EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Failed extend file name '" +
                                        ce::ToUtf8(tooLong) + "'\r\n"});
    }
}

TEST_F(RunScriptTest, SendReadsBackOneReplyPerPacket)
{
    WriteScript("t.bts", "send 01 10 FD 01 01\nsend 01 26 FD 02 01 00\n");
    Open();
    EXPECT_TRUE(Run());
    // The recorded commands include the leading packet type byte, and the opcode is little-endian:
    // 01 10 FD 01 01 is a command packet with opcode 0xFD10 and one parameter byte.
    EXPECT_EQ(Commands(), (std::vector<Bytes>{{0x01, 0x10, 0xFD, 0x01, 0x01},
                                              {0x01, 0x26, 0xFD, 0x02, 0x01, 0x00}}));
    EXPECT_TRUE(m_log->Lines().empty());
}

// The command's own answer counts as done whatever its status, a Command
// Status as well as a Command Complete; a packet ahead of it (another
// command's answer, an unrelated event) is consumed, not taken for it.
TEST_F(RunScriptTest, TheCommandsOwnAnswerCountsAsDone)
{
    // 0xFD26 is answered with an error status, and the script is still expected to go on.
    m_controller->SetCommandStatus(0xFD26, 0x12);
    m_controller->SetHooks(
        [](sim::CommandContext& context) {
            // Only 0xFD10 gets the hand-made replies: an event, the Command Complete of 0x0C03,
            // and last its own Command Status, event 0x0F, which ends in the opcode bytes 10 FD.
            // Other commands stay unhandled, so the controller answers 0xFD26 with the status set
            // above.
            if (context.opcode == 0xFD10) {
                context.replies = {sim::MakeEvent(0x10, {0x01}),  // Hardware Error
                                   sim::MakeCommandComplete(0x0C03, {0x00}),
                                   sim::MakeEvent(0x0F, {0x00, 0x01, 0x10, 0xFD})};
                context.handled = true;
            }
        },
        nullptr);
    WriteScript("t.bts", "send 01 10 FD 01 01\nsend 01 26 FD 00\npause 5\n");
    Open();
    EXPECT_TRUE(Run());
    // The pause follows both sends, so it is recorded only if each of them found its answer.
    EXPECT_EQ(Sleeps(), Lines{"5"});
    EXPECT_TRUE(m_log->Lines().empty());
}

TEST_F(RunScriptTest, SendAnsweredOnlyByOtherPacketsFails)
{
    // The run has to wait out the time for an answer that does not come, so the timeout is kept
    // short.
    g_hci.DriverTimeout = 50;
    m_controller->SetHooks(
        [](sim::CommandContext& context) {
            // The reply is a valid event but answers no command, so reading it must not end the
            // wait successfully.
            context.replies = {sim::MakeEvent(0x10, {0x01})};
            context.handled = true;
        },
        nullptr);
    WriteScript("t.bts", "send 01 10 FD 00\npause 5\n");
    Open();
    EXPECT_FALSE(Run());
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!RunScript: Failed read HCI packet from Bluetooth device\r\n"));
    EXPECT_TRUE(Sleeps().empty());
}

TEST_F(RunScriptTest, SendWithoutReplyFails)
{
    g_hci.DriverTimeout = 50;
    // Marking the command as handled without giving replies keeps the controller silent; without
    // the mark it would answer by itself.
    m_controller->SetHooks([](sim::CommandContext& context) { context.handled = true; }, nullptr);
    WriteScript("t.bts", "send 01 10 FD 00\npause 5\n");
    Open();
    EXPECT_FALSE(Run());
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!RunScript: Failed read HCI packet from Bluetooth device\r\n"));
    EXPECT_TRUE(Sleeps().empty());
}

TEST_F(RunScriptTest, SendThatCannotBeWrittenFails)
{
    g_hci.DriverTimeout = 50;
    // The transport is opened asleep and its wake-up gets no answer, so the send fails while
    // writing, with a different line from the one for a missing reply.
    m_controller->Update([](sim::Config& config) { config.answerWakeUp = false; });
    WriteScript("t.bts", "send 01 10 FD 00\n");
    Open(SLEEP_STATE_ASLEEP);
    EXPECT_FALSE(Run());
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!RunScript: Failed write HCI packet to Bluetooth device\r\n"));
}

TEST_F(RunScriptTest, SerialKeepKeepReappliesThePortSilently)
{
    WriteScript("t.bts", "serial keep keep\n");
    Open();
    DWORD dwFlags = PortFlags();
    EXPECT_TRUE(Run());
    // Keeping both values still sets the port once; the record is not skipped. The checks below
    // show that the call changes neither the rate nor the flags.
    EXPECT_EQ(ce::test::Journal("SetCommState").size(), 1u);
    EXPECT_EQ(PortState().BaudRate, 115200u);
    EXPECT_EQ(PortFlags(), dwFlags);
    EXPECT_TRUE(m_log->Lines().empty());
}

TEST_F(RunScriptTest, SerialRateWithHardwareFlowControl)
{
    // The first record switches flow control off and keeps the rate, the second sets both, so the
    // handshake found afterwards comes from the second. Only the record with a rate logs a PORT
    // line, hence one line for two records.
    WriteScript("t.bts", "serial keep 0\nserial 921600 1\n");
    Open();
    EXPECT_TRUE(Run());
    DCB dcb = PortState();
    EXPECT_EQ(dcb.BaudRate, 921600u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fRtsControl, DWORD(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(m_log->Lines(), Lines{"HCI_OpenConnection@HCI> PORT: COM2:, BAUD: 921600 \r\n"});
    // The port's own state could merely echo what was set; the simulator's end shows that rate and
    // flow control took effect on the line.
    sim::SerialSettings line = m_link->LineSettings();
    EXPECT_EQ(line.baud, 921600u);
    EXPECT_TRUE(line.crtscts);
}

struct FlowCase {
    DWORD flagsBefore;
    uint32_t mode;
    DWORD flagsAfter;
};

class RunScriptFlow : public RunScriptTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(RunScriptFlow, ChangesTheFlagBitsOfTheFlagsWord)
{
    const FlowCase& c = GetParam();
    // The record holds two little-endian words, the rate and the flow control mode. 0xFFFFFFFF as
    // the rate keeps it, so only the mode is under test.
    WriteScriptBytes("t.bts", Cat({Header(), Rec(3, Cat({Le32(0xFFFFFFFF), Le32(c.mode)}))}));
    Open();
    DCB dcb = PortState();
    // The flags of a DCB are bit fields without an address of their own. They share the 32-bit
    // word behind DCBlength and BaudRate, at offset 8, and are overwritten there as a whole, while
    // the other fields keep the values just read.
    std::memcpy(reinterpret_cast<uint8_t*>(&dcb) + 8, &c.flagsBefore, 4);
    ASSERT_TRUE(SetCommState(Port(), &dcb));
    EXPECT_TRUE(Run());
    EXPECT_EQ(PortFlags(), c.flagsAfter) << std::hex << PortFlags();
    // The simulator's end of the pty sees hardware flow control on or off.
    EXPECT_EQ(m_link->LineSettings().crtscts, (c.flagsAfter & 0x2004) != 0);
}

// Mode 0 clears 0x0004 and sets the RTS field in bits 12 and 13 to 1, whatever it was; mode 1 sets
// 0x0004 and makes the field 2. The remaining bits, 0x4011 in each row, have to survive.
INSTANTIATE_TEST_SUITE_P(
    Modes, RunScriptFlow,
    ::testing::Values(FlowCase{0x6015, 0, 0x5011},   // handshake off, RTS on
                      FlowCase{0x5011, 1, 0x6015},   // CTS flow and RTS handshake
                      FlowCase{0x7015, 0, 0x5011},   // RTS toggle becomes enable
                      FlowCase{0x7015, 1, 0x6015},
                      FlowCase{0x6015, 2, 0x6015},   // other modes leave the bits
                      FlowCase{0x5011, 0xFFFFFFFF, 0x5011}),
    [](const ::testing::TestParamInfo<FlowCase>& info) {
        return "Flags" + qzv::test::Hex(info.param.flagsBefore) + "Mode" +
               qzv::test::Hex(info.param.mode);
    });

TEST_F(RunScriptTest, SerialPortCallsThatFailAreLogged)
{
    WriteScript("t.bts", "serial 9600 1\n");
    Open();
    ce::test::FailCall("GetCommState", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(Run());
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Failed get serial port parameters\r\n"});

    m_log->Clear();
    // The first forced failure was for one call and is used up, so this run gets past
    // GetCommState. The PORT line is logged before the settings are applied, so it appears even
    // though applying them fails.
    ce::test::FailCall("SetCommState", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(Run());
    EXPECT_EQ(m_log->Lines(), (Lines{"HCI_OpenConnection@HCI> PORT: COM2:, BAUD: 9600 \r\n",
                                     "ERROR: HCI!RunScript: Failed set serial port parameters\r\n"}));
}

TEST_F(RunScriptTest, PauseKeepsItsThirtyTwoBitValue)
{
    // A zero pause cannot be told from the transport's yields, so it is
    // not among the pauses listed.
    WriteScript("t.bts", "pause 0\npause 10\npause 4294967294\naction 4 07 00 00 00 FF\n");
    // 4294967294 is the longest pause accepted, one below the endless value that is refused. It
    // would last about 49 days, so the test depends on pauses being recorded and not waited for.
    // The last record has five parameter bytes, of which the first four give 7 and the fifth is
    // ignored.
    Open();
    EXPECT_TRUE(Run());
    EXPECT_EQ(Sleeps(), (Lines{"10", "4294967294", "7"}));
}

TEST_F(RunScriptTest, NestedScriptRunsInPlace)
{
    WriteScript("t.bts", "pause 1\ninclude inner.bts\npause 3\n");
    WriteScript("inner.bts", "pause 2\nsend 01 10 FD 00\n");
    Open();
    EXPECT_TRUE(Run());
    EXPECT_EQ(Sleeps(), (Lines{"1", "2", "3"}));
    EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(RunScriptTest, NestedNameAtAnOddLengthAndWithBytesBehindIt)
{
    // Seven parameter bytes: the name, its NUL and one more.
    WriteScriptBytes("t.bts", Cat({Header(), Rec(5, Cat({Name("inner"), {0xEE}}))}));
    // The name needs no extension. At seven parameter bytes, two-byte characters placed directly
    // behind them would start at an odd offset.
    WriteScript("inner", "pause 2\n");
    Open();
    EXPECT_TRUE(Run());
    EXPECT_EQ(Sleeps(), Lines{"2"});
}

TEST_F(RunScriptTest, NestedFailureFailsEveryEnclosingScript)
{
    WriteScript("t.bts", "include middle.bts\npause 3\n");
    WriteScript("middle.bts", "include inner.bts\npause 2\n");
    WriteScriptBytes("inner.bts", Cat({{'B', 'S', 'T', 'B'}, Bytes(28, 0)}));
    Open();
    EXPECT_FALSE(Run());
    // The innermost script logs the reason and the two around it add nothing, although each of
    // them fails too. Their pauses stand behind the includes and are therefore not reached.
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Script magic number/cookie 42545342 doesn't match\r\n"});
    EXPECT_TRUE(Sleeps().empty());
}

TEST_F(RunScriptTest, ScriptThatIncludesItselfStopsAtTheDepthLimit)
{
    WriteScript("self.bts", "include self.bts\n");
    Open();
    EXPECT_FALSE(Run(u"self.bts"));
    // The line quotes the name as the include gave it, without the folder in front.
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Script 'self.bts' nested deeper than 8 levels\r\n"});
    // The depth is checked before the file is opened, so the ninth level leaves no open in the
    // journal.
    EXPECT_EQ(ce::test::Journal("CreateFileW").size(), size_t(SCRIPT_MAX_DEPTH));
    // Every level closed its file.
    EXPECT_EQ(ce::test::Journal("CloseHandle").size(), size_t(SCRIPT_MAX_DEPTH));
}

TEST_F(RunScriptTest, CycleThroughOthersStopsAtTheDepthLimit)
{
    WriteScript("a.bts", "include b.bts\n");
    WriteScript("b.bts", "include a.bts\n");
    Open();
    EXPECT_FALSE(Run(u"a.bts"));
    // The scripts alternate, a.bts on the odd levels and b.bts on the even ones, so the refused
    // ninth level is a.bts.
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Script 'a.bts' nested deeper than 8 levels\r\n"});
}

TEST_F(RunScriptTest, EightLevelsRunNineDoNot)
{
    for (int i = 1; i <= SCRIPT_MAX_DEPTH + 1; i++) {
        // s1 to s8 each include the next script and s9 includes none. Starting at s2 therefore
        // gives exactly eight levels, and starting at s1 gives nine.
        std::string next = i <= SCRIPT_MAX_DEPTH ? "include s" + std::to_string(i + 1) + ".bts\n" : "";
        WriteScript("s" + std::to_string(i) + ".bts", "pause " + std::to_string(i) + "\n" + next);
    }
    Open();
    EXPECT_TRUE(Run(u"s2.bts"));
    // The pauses have to be counted before the second run, which adds those of s1 to s8 before it
    // is stopped at s9.
    EXPECT_EQ(Sleeps().size(), size_t(SCRIPT_MAX_DEPTH));
    EXPECT_FALSE(Run(u"s1.bts"));
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!RunScript: Script 's9.bts' nested deeper than 8 levels\r\n"));
}

}  // namespace
}  // namespace qzv::init_test
