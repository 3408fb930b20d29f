// StartScript against the simulator: version check, script choice, the
// vendor commands and where a failure stops the sequence.
#include <cstdlib>
#include <filesystem>

#include "ce/host/testing.h"
#include "init/init.h"
#include "init_fixture.h"
#include "sim/h4.h"
#include "support/case_name.h"

namespace qzv::init_test {
namespace {

using Lines = std::vector<std::string>;

// Opcodes as numbers; in the packets they appear low byte first, so 0xFD06 is sent as 06 FD.
constexpr uint16_t kCodecConfig = 0xFD06;
constexpr uint16_t kSleepConfig = 0xFD0C;
constexpr uint16_t kPowerVector = 0xFD82;

Bytes Template(const BYTE* pb, size_t cb) { return Bytes(pb, pb + cb); }

// Starts each test with a script under the name that the simulator's default subversion leads to.
// Its pause of 77 ms shows up in Sleeps(), which tells whether the script ran; a test that needs
// other contents writes the same file again.
class StartScriptTest : public InitTest {
protected:
    void SetUp() override
    {
        InitTest::SetUp();
        WriteScript("qzv48_6.6.15.bts", "pause 77\n");
    }

    // Returns the matching packets whole and in the order received, where CountCommands gives only
    // their number, so that a test can compare the parameters.
    std::vector<Bytes> CommandsOf(uint16_t opcode) const
    {
        std::vector<Bytes> found;
        for (const Bytes& command : Commands()) {
            if (uint16_t(command[1] | command[2] << 8) == opcode) found.push_back(command);
        }
        return found;
    }

    // Fills the table from entry 0. Entries beyond the list keep the zero from ClearContext, and
    // the list must not be longer than the table.
    static void SetTable(DWORD* pTable, std::initializer_list<DWORD> values)
    {
        std::copy(values.begin(), values.end(), pTable);
    }
};

// Switches on both optional steps, so the whole order is visible: version query, codec, sleep
// configuration, power vector.
TEST_F(StartScriptTest, FullSequenceInOrder)
{
    g_hci.WakeUpOnStart = 1;
    g_hci.PowerGFSK[0] = 0x9C;
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    std::vector<Bytes> commands = Commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0], (Bytes{0x01, 0x01, 0x10, 0x00}));
    EXPECT_EQ(commands[1], Template(g_CodecConfigCmd, sizeof(g_CodecConfigCmd)));
    EXPECT_EQ(commands[2], Template(g_SleepConfigCmd, sizeof(g_SleepConfigCmd)));
    EXPECT_EQ(commands[3], Template(g_PowerVectorCmd, sizeof(g_PowerVectorCmd)));
    // The 77 comes from the script. The 3 is a pause of the sequence after it, which does not
    // happen when the script fails, as ScriptFailureStopsTheVendorCommands shows.
    EXPECT_EQ(Sleeps(), (Lines{"77", "3"}));
    EXPECT_EQ(m_log->Lines(), (Lines{"QZV4871: PCM settings Succeeded\r\n", "QZV4871: Power Save Disabled\r\n",
                                     "QZV4871: Output Power 1 Configured\r\n"}));
}

// Pins the templates byte for byte, because the other tests compare what was sent with these same
// arrays and would not notice a wrong value in them.
TEST(VendorTemplates, AreTheControllersCommands)
{
    EXPECT_EQ(Template(g_CodecConfigCmd, sizeof(g_CodecConfigCmd)),
              (Bytes{0x01, 0x06, 0xFD, 0x22, 0x00, 0x01, 0x01, 0x40, 0x1F, 0x00, 0x00, 0x01, 0x00,
                     0x01, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01,
                     0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x11, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Template(g_SleepConfigCmd, sizeof(g_SleepConfigCmd)),
              (Bytes{0x01, 0x0C, 0xFD, 0x09, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x64, 0x00}));
    Bytes power = Template(g_PowerVectorCmd, sizeof(g_PowerVectorCmd));
    // The length byte 0x14 covers 20 bytes: one leading zero, 16 table entries at offsets 5 to 20
    // and three closing bytes. The 16 entries are left unchecked here because the power tables
    // supply them.
    EXPECT_EQ(Bytes(power.begin(), power.begin() + 5), (Bytes{0x01, 0x82, 0xFD, 0x14, 0x00}));
    EXPECT_EQ(Bytes(power.begin() + 21, power.end()), (Bytes{0xFF, 0x00, 0x00}));
}

// The expected names follow from how the 16 bits are split: bits 10 to 14 give the first number,
// bits 7 to 9 the second, with bit 15 adding 8 to it, and bits 0 to 6 the third. For 0x9B0F that
// is 6, then 6 + 8 = 14, then 15; for 0x1B0F bit 15 is clear and the second number stays 6.
struct SubversionCase {
    uint16_t subversion;
    const char* script;
};

class StartScriptSubversion : public StartScriptTest,
                              public ::testing::WithParamInterface<SubversionCase> {};

TEST_P(StartScriptSubversion, NamesTheScript)
{
    const SubversionCase& c = GetParam();
    // For 0x1B0F this replaces the file from SetUp, so a pause of 55 and not 77 is expected in
    // that case too.
    WriteScript(c.script, "pause 55\n");
    m_controller->Update([&](sim::Config& config) { config.lmpSubversion = c.subversion; });
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    std::vector<ce::test::JournalEntry> opens = ce::test::Journal("CreateFileW");
    // A single open means that no second name is tried. The port's own open is not in the list,
    // since Open restarts the journal after it.
    ASSERT_EQ(opens.size(), 1u);
    // The journal shows the access and the disposition after the name: 0x80000000 is GENERIC_READ
    // and 3 is OPEN_EXISTING.
    EXPECT_EQ(opens[0].args, std::string("Windows\\") + c.script + " 0x80000000 3");
    EXPECT_EQ(Sleeps(), (Lines{"55", "3"}));
}

// Besides the default, the cases cover bit 15 alone being added, all bits clear and all bits set,
// where each number reaches its maximum: 31, 15 and 127.
INSTANTIATE_TEST_SUITE_P(Names, StartScriptSubversion,
                         ::testing::Values(SubversionCase{0x1B0F, "qzv48_6.6.15.bts"},
                                           SubversionCase{0x9B0F, "qzv48_6.14.15.bts"},
                                           SubversionCase{0x0000, "qzv48_0.0.0.bts"},
                                           SubversionCase{0xFFFF, "qzv48_31.15.127.bts"}),
                         [](const ::testing::TestParamInfo<SubversionCase>& info) {
                             return "Subversion" + qzv::test::Hex(info.param.subversion);
                         });

// One change to the simulator's configuration, applied before the connection opens. Two suites use
// it: one where the changed answer must be refused, one where an extra packet comes ahead of a
// good answer. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct ReplyCase {
    const char* name;
    std::function<void(sim::Config&)> change;
};

class StartScriptRefusesReply : public StartScriptTest,
                                public ::testing::WithParamInterface<ReplyCase> {};

// A refused answer ends the sequence before a script is looked for: the query stays the only
// command, no file is opened and nothing is logged.
TEST_P(StartScriptRefusesReply, AndSendsNothingMore)
{
    m_controller->Update(GetParam().change);
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_EQ(Commands(), std::vector<Bytes>{(Bytes{0x01, 0x01, 0x10, 0x00})});
    EXPECT_TRUE(ce::test::Journal("CreateFileW").empty());
    EXPECT_TRUE(m_log->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StartScriptRefusesReply,
    ::testing::Values(
        ReplyCase{"manufacturer_14", [](sim::Config& c) { c.manufacturer = 14; }},
        ReplyCase{"manufacturer_0x010D", [](sim::Config& c) { c.manufacturer = 0x010D; }},
        ReplyCase{"eleven_parameters", [](sim::Config& c) { c.versionReply = sim::VersionReply::kShort; }}),
    [](const auto& info) { return std::string(info.param.name); });

class StartScriptSkipsOtherPackets : public StartScriptTest,
                                     public ::testing::WithParamInterface<ReplyCase> {};

// A packet ahead of the version query's answer belongs to somebody else:
// it is consumed, never taken for the reply, and the configuration goes on.
TEST_P(StartScriptSkipsOtherPackets, AndTakesTheQueryAnswer)
{
    m_controller->Update(GetParam().change);
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    ASSERT_GE(Commands().size(), 2u);
    EXPECT_EQ(Commands()[0], (Bytes{0x01, 0x01, 0x10, 0x00}));
    EXPECT_EQ(ce::test::Journal("CreateFileW").size(), 1u);
    EXPECT_EQ(m_log->Count("QZV4871: PCM settings Succeeded\r\n"), 1u);
}

// Each packet differs from the answer in its own way: another event code, a Command Complete whose
// opcode is 0x0C03 and not the query's 0x1001, and an event with 60 parameter bytes.
INSTANTIATE_TEST_SUITE_P(
    Packets, StartScriptSkipsOtherPackets,
    ::testing::Values(
        ReplyCase{"other_event_first",
                  [](sim::Config& c) { c.versionPreface = sim::MakeEvent(0x10, {0x01}); }},
        ReplyCase{"other_complete_first",
                  [](sim::Config& c) { c.versionPreface = sim::MakeCommandComplete(0x0C03, {0x00}); }},
        ReplyCase{"other_large_event_first",
                  [](sim::Config& c) { c.versionPreface = sim::MakeEvent(0x3E, Bytes(60, 0x02)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartScriptTest, VersionQueryUnansweredFails)
{
    // Shortens the fixture's 1000 ms so that the wait for an answer that never comes ends soon.
    g_hci.DriverTimeout = 50;
    m_controller->Update([](sim::Config& config) { config.silent = true; });
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_TRUE(ce::test::Journal("CreateFileW").empty());
}

class StartScriptWakeUp : public StartScriptTest, public ::testing::WithParamInterface<DWORD> {};

// The setting is compared as a whole number with 1. The value 2 shows that being nonzero is not
// enough, and 0x101 that the low byte alone does not decide. Leaving the step out is no failure,
// so StartScript succeeds for all four values.
TEST_P(StartScriptWakeUp, SleepConfigurationOnlyForOne)
{
    g_hci.WakeUpOnStart = GetParam();
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    size_t expected = GetParam() == 1 ? 1 : 0;
    EXPECT_EQ(CountCommands(kSleepConfig), expected);
    EXPECT_EQ(m_log->Count("QZV4871: Power Save Disabled\r\n"), expected);
}

INSTANTIATE_TEST_SUITE_P(Values, StartScriptWakeUp, ::testing::Values(0u, 1u, 2u, 0x101u),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return "WakeUpOnStart" + qzv::test::Hex(info.param);
                         });

// ClearContext left the three tables zero, so no vector is sent and the sequence still succeeds.
TEST_F(StartScriptTest, NoPowerTableNoPowerVector)
{
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    EXPECT_EQ(CountCommands(kPowerVector), 0u);
    EXPECT_EQ(m_log->Lines(), Lines{"QZV4871: PCM settings Succeeded\r\n"});
}

// Each table entry is a DWORD of which only the low byte is sent: 0x1FF becomes FF and 0x12345678
// becomes 78. The 16 bytes land at offsets 5 to 20, between the fixed header and the closing FF 00
// 00. The 3 in the log line is the table's position, not the number of vectors sent.
TEST_F(StartScriptTest, OnlyTheThirdTable)
{
    SetTable(g_hci.PowerEDR3, {0x1FF, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB,
                               0xDC, 0xDD, 0xDE, 0x12345678, 0x00});
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    std::vector<Bytes> vectors = CommandsOf(kPowerVector);
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(vectors[0], (Bytes{0x01, 0x82, 0xFD, 0x14, 0x00, 0xFF, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                                 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0x78, 0x00, 0xFF, 0x00, 0x00}));
    EXPECT_TRUE(m_log->Contains("QZV4871: Output Power 3 Configured\r\n"));
    EXPECT_EQ(m_log->Count("Output Power"), 1u);
}

// Whether a table is used depends on all 32 bits of its first entry, while the packet takes only
// the low byte. So 0x100 selects the first table and yet sends 16 zeros, and the 0xAA in the
// second table goes unused.
TEST_F(StartScriptTest, FirstEntryCountsAsWholeWord)
{
    g_hci.PowerGFSK[0] = 0x100;  // low byte 0, yet set
    g_hci.PowerEDR2[1] = 0xAA;   // first entry 0: skipped
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    std::vector<Bytes> vectors = CommandsOf(kPowerVector);
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(Bytes(vectors[0].begin() + 5, vectors[0].begin() + 21), Bytes(16, 0x00));
    EXPECT_TRUE(m_log->Contains("QZV4871: Output Power 1 Configured\r\n"));
}

// All three tables are set, so one vector on the wire proves that the failure of the first kept
// the other two back. The log has the warning from ExecuteCommand ahead of its caller's error
// line.
TEST_F(StartScriptTest, PowerFailureStopsTheLaterTables)
{
    g_hci.PowerGFSK[0] = 1;
    g_hci.PowerEDR2[0] = 2;
    g_hci.PowerEDR3[0] = 3;
    m_controller->SetCommandStatus(kPowerVector, 0x12);
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_EQ(CountCommands(kPowerVector), 1u);
    EXPECT_EQ(m_log->Lines(), (Lines{"QZV4871: PCM settings Succeeded\r\n",
                                     "WARN: HCI!ExecuteCommand: Command 0xfd82 return status 0x12\r\n",
                                     "ERROR: QZV_Write:: Output Power WritePacket failed\r\n"}));
}

TEST_F(StartScriptTest, PcmFailureStopsTheRest)
{
    // The sleep step and a power table are switched on so that the zero counts below mean
    // something; left off, neither command would be sent in any case.
    g_hci.WakeUpOnStart = 1;
    g_hci.PowerGFSK[0] = 1;
    m_controller->SetCommandStatus(kCodecConfig, 0x0C);
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_EQ(CountCommands(kSleepConfig), 0u);
    EXPECT_EQ(CountCommands(kPowerVector), 0u);
    EXPECT_EQ(m_log->Lines(), (Lines{"WARN: HCI!ExecuteCommand: Command 0xfd06 return status 0x0c\r\n",
                                     "ERROR: QZV_Write:: PCM WritePacket failed\r\n"}));
}

// The middle step fails here: the power table is set, so its vector is missing only because of the
// refused sleep configuration.
TEST_F(StartScriptTest, SleepConfigurationFailureStopsThePowerVectors)
{
    g_hci.WakeUpOnStart = 1;
    g_hci.PowerGFSK[0] = 1;
    m_controller->SetCommandStatus(kSleepConfig, 0x01);
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_EQ(CountCommands(kPowerVector), 0u);
    EXPECT_TRUE(m_log->Contains("ERROR: QZV_Write:: Power Save WritePacket failed\r\n"));
}

// The first step of the script takes effect before the second fails: action 4 gets one parameter
// byte, which is too few. The pause of 1 ms therefore stays in the journal, without the 3 ms that
// follow a script that succeeds, and the version query remains the only command.
TEST_F(StartScriptTest, ScriptFailureStopsTheVendorCommands)
{
    WriteScript("qzv48_6.6.15.bts", "pause 1\naction 4 01\n");
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_EQ(Commands().size(), 1u);
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!RunScript: Parameters for ACTION_PAUSE too small (1)\r\n"});
    EXPECT_EQ(Sleeps(), Lines{"1"});
}

// The %s would make a formatter take a version number for a pointer. The pattern is refused as a
// whole, so no name is built from it and no file is opened.
TEST_F(StartScriptTest, RefusedPatternRunsNoScript)
{
    SetPattern(u"%s%d.bts");
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_EQ(m_log->Lines(), Lines{"ERROR: HCI!StartScript: Script name pattern '%s%d.bts' refused\r\n"});
    EXPECT_TRUE(ce::test::Journal("CreateFileW").empty());
}

// The conversions are in order, so StartScript expands the pattern, as the 6.6.15 in the message
// shows. It is the runner that refuses the finished name, before it opens a file.
TEST_F(StartScriptTest, PatternNamingAnotherFolderIsRefusedByTheRunner)
{
    SetPattern(u"..\\qzv48_%d.%d.%d.bts");
    Open();
    EXPECT_FALSE(StartScript(&g_hci));
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!RunScript: Script name '..\\qzv48_6.6.15.bts' does not name a file of the Windows folder\r\n"));
    EXPECT_TRUE(ce::test::Journal("CreateFileW").empty());
}

// Other integer conversions and a subfolder are accepted. For 6, 6 and 15, %i gives 6, %02o gives
// octal 06 and %lx gives hexadecimal f, hence qzv48_6.06.f.bts. The file is written with a slash
// and opened with a backslash.
TEST_F(StartScriptTest, PatternWithASubfolderAndOtherConversionsRunsThatScript)
{
    SetPattern(u"vendor\\qzv48_%i.%02o.%lx.bts");
    WriteScript("vendor/qzv48_6.06.f.bts", "pause 66\n");
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    std::vector<ce::test::JournalEntry> opens = ce::test::Journal("CreateFileW");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, "Windows\\vendor\\qzv48_6.06.f.bts 0x80000000 3");
    EXPECT_EQ(Sleeps(), (Lines{"66", "3"}));
}

// The shipped script for the default subversion, as the build assembles it.
TEST_F(StartScriptTest, ShippedDefaultScriptConfiguresTheController)
{
    // The environment variable, when set, takes precedence over the folder compiled in.
    const char* buildDir = std::getenv("QZV_BUILD_DIR");
    std::filesystem::path scripts = std::filesystem::path(buildDir ? buildDir : QZV_BUILD_DIR) / "Windows";
    ASSERT_TRUE(std::filesystem::exists(scripts / "qzv48_6.6.15.bts")) << scripts;
    for (const auto& entry : std::filesystem::directory_iterator(scripts)) {
        // SetUp has already written a short script under one of these names; without
        // overwrite_existing the copy would fail on it.
        std::filesystem::copy_file(entry.path(), m_root + "/Windows/" + entry.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    Open();
    EXPECT_TRUE(StartScript(&g_hci));
    // A lower bound only, so the shipped script may gain commands without breaking this test.
    EXPECT_GE(Commands().size(), 4u);
    // Open sets the port to 115200 and logs no such line, so this one comes from the run of the
    // script.
    EXPECT_TRUE(m_log->Contains("HCI_OpenConnection@HCI> PORT: COM2:, BAUD: 921600 \r\n"));
    EXPECT_TRUE(m_log->Contains("QZV4871: PCM settings Succeeded\r\n"));
    EXPECT_EQ(m_log->Count("ERROR"), 0u);
}

}  // namespace
}  // namespace qzv::init_test
