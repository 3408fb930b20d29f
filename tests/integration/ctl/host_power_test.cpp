// qzv-ctl switches a running qzv-host's radio off and on through QZV1:.
// The stack closes and reopens the transport, the simulator's controller
// is held in reset, then reset and configured anew, traffic flows again,
// and exactly one usage record reaches the event log, which qzv-usage
// reads back as valid: written by the close, or with the battery-low event
// set, by the switch-on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "integration/support/host_process.h"
#include "sim/control.h"
#include "support/json_check.h"
#include "support/temp_dir.h"
#include "unit/usage/tool_run.h"

namespace {

using hosttest::HostProcess;
using qzv::test::TempDir;
using Stats = std::map<std::string, std::string>;

class HostPowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        m_ctl = m_dir.File("host.ctl");
        m_eventLog = m_dir.File("usage.celog");
        m_host = std::make_unique<HostProcess>(
            std::vector<std::string>{"--ctl", m_ctl, "--event-log", m_eventLog, "--driver-log",
                                     m_dir.File("driver.log")},
            m_dir.Path());
        std::optional<std::string> simControl = m_host->Value("sim-control: ", &m_next);
        ASSERT_TRUE(simControl) << m_host->Output();
        ASSERT_TRUE(m_host->Value("ctl: ", &m_next)) << m_host->Output();
        std::optional<std::string> bringUp = m_host->Value("bring-up: controller ", &m_next);
        ASSERT_TRUE(bringUp) << m_host->Output();
        m_address = bringUp->substr(0, 17);
        ASSERT_TRUE(m_host->WaitForLine("ready", &m_next)) << m_host->Output();
        m_sim = std::make_unique<sim::ControlClient>(*simControl);
    }

    // The host stops cleanly on SIGTERM after the switches too, and
    // whatever it did, a sanitizer report in its stderr is a fault.
    void TearDown() override
    {
        m_sim.reset();
        if (!m_host) {
            return;
        }
        m_host->Signal(SIGTERM);
        EXPECT_EQ(m_host->Wait(), 0) << m_host->Output();
        std::istringstream err(m_host->Stderr());
        for (std::string line; std::getline(err, line);) {
            EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
        }
    }

    ToolResult Ctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--ctl", m_ctl};
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(QZV_CTL_PROGRAM, all);
    }

    void ExpectCtl(const std::vector<std::string>& args, const std::string& out)
    {
        ToolResult result = Ctl(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, out);
    }

    // qzv-usage's report of the event log, and whether it found all valid.
    std::string UsageReport(int* pExitCode)
    {
        ToolResult result = RunTool(QZV_USAGE_PROGRAM, {m_eventLog});
        *pExitCode = result.exitCode;
        return result.out + result.err;
    }

    Stats SimStats() { return m_sim->Stats(); }

    // The commands the controller received since the last clear, as hex.
    std::vector<std::string> SimCommands()
    {
        std::string answer;
        EXPECT_TRUE(m_sim->Command("commands", &answer));
        std::istringstream words(answer);
        std::vector<std::string> commands;
        std::string word;
        words >> word >> word;  // "ok" and the count
        while (words >> word) {
            commands.push_back(word);
        }
        return commands;
    }

    static bool Has(const std::vector<std::string>& commands, const std::string& prefix)
    {
        for (const std::string& command : commands) {
            if (command.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    void SwitchOffAndOn(bool bBatteryLow);

    TempDir m_dir;
    std::string m_ctl;
    std::string m_eventLog;
    std::string m_address;
    std::unique_ptr<HostProcess> m_host;
    size_t m_next = 0;
    std::unique_ptr<sim::ControlClient> m_sim;
};

void HostPowerTest::SwitchOffAndOn(bool bBatteryLow)
{
    const std::string oneRecord = "1 usage records, 0 damaged";
    int exitCode = -1;
    const Stats before = SimStats();
    ASSERT_TRUE(m_sim->Command("clear-commands"));
    if (bBatteryLow) {
        ExpectCtl({"event", "set", "QvxBatteryLowMain"}, "QvxBatteryLowMain set, data 0\n");
    }

    // Off: the stack closes; the controller is held in reset.
    ExpectCtl({"set", "D4"}, "D4\n");
    ASSERT_TRUE(m_host->WaitForLine("stack: service stop: closing the transport", &m_next))
        << m_host->Output();
    EXPECT_EQ(SimStats()["reset_line"], "0");
    ToolResult refused = Ctl({"write", "01011000"});
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_NE(refused.err.find("took 0 of 4 bytes"), std::string::npos) << refused.err;
    // The refusal names the fix.
    refused = Ctl({"cmd", "0x04", "0x0001"});
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_NE(refused.err.find("the radio is off (D4); switch it on with: qzv-ctl set D0"), std::string::npos)
        << refused.err;
    const ToolResult offStats = Ctl({"stats"});
    EXPECT_NE(offStats.out.find("power state: D4 (radio off)\n"), std::string::npos) << offStats.out;
    EXPECT_NE(offStats.out.find("on-time so far: 0 s (the transport is closed)\n"), std::string::npos)
        << offStats.out;
    EXPECT_NE(offStats.out.find("recoveries: 0\n"), std::string::npos) << offStats.out;
    const std::string offReport = UsageReport(&exitCode);
    EXPECT_EQ(exitCode, 0) << offReport;
    if (bBatteryLow) {
        EXPECT_NE(offReport.find("0 usage records"), std::string::npos) << offReport;
    } else {
        EXPECT_NE(offReport.find(oneRecord), std::string::npos) << offReport;
    }

    // On: the stack reopens; the controller is reset and configured again.
    ExpectCtl({"set", "D0"}, "D0\n");
    ASSERT_TRUE(
        m_host->WaitForLine("stack: service start: controller reset and configured", &m_next))
        << m_host->Output();
    const Stats after = SimStats();
    EXPECT_EQ(after.at("reset_line"), "1");
    EXPECT_EQ(std::stoul(after.at("hci_resets")), std::stoul(before.at("hci_resets")) + 1);
    EXPECT_GT(std::stoul(after.at("line_resets")), std::stoul(before.at("line_resets")));
    const std::vector<std::string> commands = SimCommands();
    EXPECT_TRUE(Has(commands, "01030c00")) << "HCI Reset";
    EXPECT_TRUE(Has(commands, "01011000")) << "the configuration reads the version";

    // Traffic again: a raw packet reaches the controller.
    ASSERT_TRUE(m_sim->Command("clear-commands"));
    ExpectCtl({"write", "01011000"}, "4 bytes written\n");
    // The write returns once the bytes left; the controller's record of
    // them is asked for until it shows them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool bArrived = false;
    while (!bArrived && std::chrono::steady_clock::now() < deadline) {
        bArrived = Has(SimCommands(), "01011000");
    }
    EXPECT_TRUE(bArrived);
    ExpectCtl({"address"}, m_address + "\n");
    ExpectCtl({"get"}, "D0\n");

    const std::string onReport = UsageReport(&exitCode);
    EXPECT_EQ(exitCode, 0) << onReport;
    EXPECT_NE(onReport.find(oneRecord), std::string::npos) << onReport;
    EXPECT_NE(onReport.find("valid"), std::string::npos) << onReport;
}

// cmd sends through QZV1: and prints the event that answers, decoded; a
// status other than success is a failure of the command.
TEST_F(HostPowerTest, CmdPrintsTheAnswerToItsCommand)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines;
        std::string err;
    };
    const Case cases[] = {
        {{"cmd", "0x04", "0x0001"},
         0,
         {"< HCI Command: Read Local Version Information (ogf 0x04, ocf 0x0001) plen 0\n",
          "> HCI Event: Command Complete (0x0e) plen 12\n", "  Read Local Version Information (0x1001) ncmd 1\n",
          "  status 0x00 (success)\n", "  manufacturer Texas Instruments Inc. (13)\n",
          "  return parameters: 04 00 00 04 0d 00 0f 1b\n"},
         ""},
        {{"cmd", "4", "9"},
         0,
         {"> HCI Event: Command Complete (0x0e) plen 10\n", "  Read BD ADDR (0x1009)", "  address 00:1A:7D:DA:71:13\n"},
         ""},
        {{"cmd", "0x01", "0x0001", "338b9e", "02", "00"},
         0,
         {"  33 8b 9e 02 00\n", "> HCI Event: Command Status (0x0f) plen 4\n", "  Inquiry (0x0401) ncmd 1\n",
          "  status 0x00 (success)\n"},
         ""},
        // hcitool's way of writing the parameter bytes.
        {{"cmd", "0x03", "0x0005", "0x00"}, 0, {"  Set Event Filter (0x0c05) ncmd 1\n", "  status 0x00 (success)\n"}, ""},
        {{"cmd", "0x04", "0x0077"},
         4,
         {"  status 0x01 (unknown HCI command)\n"},
         "qzv-ctl: the controller answered status 0x01 (unknown HCI command)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const ToolResult result = Ctl(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.err, c.err);
        for (const std::string& line : c.lines) {
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
        }
    }
    // A 248-byte name comes back 16 bytes to a line.
    const ToolResult name = Ctl({"cmd", "0x03", "0x0014"});
    EXPECT_EQ(name.exitCode, 0) << name.err;
    EXPECT_NE(name.out.find("  name \"qzv-sim\"\n"), std::string::npos) << name.out;
    std::istringstream lines(name.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    // A command the controller never answers is given up after its limit.
    ASSERT_TRUE(m_sim->Command("silence on"));
    const ToolResult silent = Ctl({"cmd", "0x04", "0x0001"});
    ASSERT_TRUE(m_sim->Command("silence off"));
    EXPECT_EQ(silent.exitCode, 4);
    EXPECT_NE(silent.err.find("no Command Complete or Command Status for opcode 0x1001 within 5000 ms"),
              std::string::npos)
        << silent.err;
}

// write sends only a packet the controller can frame; a malformed one is
// refused before it reaches the line, which stays in step. --raw sends it.
TEST_F(HostPowerTest, WriteRefusesAMalformedPacketUnlessRaw)
{
    for (const char* hex : {"01030c05", "0103", "09030c00", "01030c0000"}) {
        SCOPED_TRACE(hex);
        const ToolResult refused = Ctl({"write", hex});
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err.rfind("qzv-ctl: write: ", 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find("; nothing sent (--raw sends it as given)\n"), std::string::npos) << refused.err;
        EXPECT_EQ(Ctl({"cmd", "0x04", "0x0001"}).exitCode, 0) << "the link is out of step after " << hex;
    }
    const ToolResult whole = Ctl({"write", "01011000"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_NE(whole.out.find("4 bytes written"), std::string::npos) << whole.out;
    EXPECT_EQ(Ctl({"--raw", "cmd", "0x04", "0x0001"}).exitCode, 2);
    // Raw, a packet may go in pieces: two halves of Read Local Version
    // Information put the line back in step.
    for (const char* half : {"0101", "1000"}) {
        const ToolResult raw = Ctl({"write", "--raw", half});
        EXPECT_EQ(raw.exitCode, 0) << raw.err;
        EXPECT_NE(raw.out.find("2 bytes written"), std::string::npos) << raw.out;
    }
    const ToolResult after = Ctl({"cmd", "0x04", "0x0001"});
    EXPECT_EQ(after.exitCode, 0) << after.err;
}

// Requests the device takes without effect say so.
TEST_F(HostPowerTest, AnswersSayWhatHappened)
{
    ExpectCtl({"set", "D3"}, "D0 (asked for D3: QZV1: does not support D3, so nothing changed)\n");
    ExpectCtl({"set", "D1"}, "D0 (asked for D1: QZV1: takes it as D0 from D0, so nothing changed)\n");
    ExpectCtl({"test-mode", "off"}, "test mode off; no connection was left open, nothing closed\n");
    const ToolResult event = Ctl({"event", "set", "QvxBatteryLow"});
    EXPECT_EQ(event.exitCode, 0);
    EXPECT_NE(event.out.find("warning: the driver does not use this event"), std::string::npos) << event.out;
    ExpectCtl({"event", "reset", "QvxBatteryLowMain"}, "QvxBatteryLowMain reset, data 0\n");
    const ToolResult stats = Ctl({"stats"});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    for (const char* line : {"power state: D0 (radio on)\n", "line: 921600 baud, 8N1, RTS/CTS\n", "recoveries: 0\n",
                             "reset pulses: 1\n", "stack sent: 2 packets, 8 bytes\n"}) {
        EXPECT_NE(stats.out.find(line), std::string::npos) << line << "\n" << stats.out;
    }
}

// stats tells what hciconfig -a does (address, versions, maker) and the
// init script that configured the controller, with the rate it started at;
// --json gives the same as one JSON object; QZV_CTL picks the host.
TEST_F(HostPowerTest, StatsTellTheControllerAndTheScriptAlsoAsJson)
{
    const ToolResult stats = Ctl({"stats"});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    for (const std::string& line : std::vector<std::string>{"address: " + m_address + "\n", std::string("HCI version: Bluetooth 2.1 (0x04), revision 0x0000\n"),
          std::string("LMP version: Bluetooth 2.1 (0x04), subversion 0x1b0f\n"),
          std::string("manufacturer: Texas Instruments Inc. (13)\n"),
          std::string("init script: Windows\\qzv48_6.6.15.bts (including Windows\\qzv48_6.x_common.bts), "
                      "started at 115200 baud, 8N1, RTS/CTS\n")}) {
        EXPECT_NE(stats.out.find(line), std::string::npos) << line << "\n" << stats.out;
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "stats"},
                                                 std::vector<std::string>{"stats", "--json"},
                                                 std::vector<std::string>{"stats", "json"}}) {
        const ToolResult json = Ctl(args);
        EXPECT_EQ(json.exitCode, 0) << json.err;
        EXPECT_TRUE(qzv::test::JsonCheck::Valid(json.out)) << json.out;
        for (const std::string& member : std::vector<std::string>{"\"power_state\":\"D0\"", "\"address\":\"" + m_address + "\"",
              std::string("\"lmp_version\":{\"version\":4,\"subversion\":6927}"), std::string("\"manufacturer\":13"),
              std::string("\"init_script\":{\"file\":\"Windows\\\\qzv48_6.6.15.bts\",\"included\":[\"Windows\\\\"
                          "qzv48_6.x_common.bts\"],\"start_baud\":115200}"),
              std::string("\"stack_sent\":{\"packets\":2,\"bytes\":8}"), std::string("\"recoveries\":0")}) {
            EXPECT_NE(json.out.find(member), std::string::npos) << member << "\n" << json.out;
        }
    }
    const ToolResult wrong = Ctl({"--json", "get"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("--json goes with stats only"), std::string::npos) << wrong.err;

    // The environment's socket stands in for --ctl.
    const std::string command = "QZV_CTL='" + m_ctl + "' " + QZV_CTL_PROGRAM + " address 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char text[128] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, pipe);
    EXPECT_EQ(::pclose(pipe), 0) << text;
    EXPECT_EQ(std::string(text, got), m_address + "\n");
}

// Another process that opens the controller's port and sets a rate of its
// own (one whose stale port path now names this pty, say) changes the line
// beneath the driver, which logs nothing; a paced simulator keeps to that
// rate. Stats show the simulator's end beside the rate the driver set.
TEST_F(HostPowerTest, StatsShowALineChangedBeneathTheDriver)
{
    const std::optional<std::string> pty = m_host->Value("pty: ");
    ASSERT_TRUE(pty) << m_host->Output();
    ToolResult stats = Ctl({"stats"});
    EXPECT_NE(stats.out.find("line at the simulator: 921600 baud\n"), std::string::npos) << stats.out;
    {
        const int fd = ::open(pty->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << *pty;
        termios t{};
        const bool fSet = ::tcgetattr(fd, &t) == 0 && ::cfsetspeed(&t, B115200) == 0 &&
                          ::tcsetattr(fd, TCSANOW, &t) == 0;
        ::close(fd);
        ASSERT_TRUE(fSet);
    }
    stats = Ctl({"stats"});
    EXPECT_NE(stats.out.find("line: 921600 baud, 8N1, RTS/CTS\n"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("line at the simulator: 115200 baud, not the 921600 baud the driver set: "
                             "another opener of the port changed it\n"),
              std::string::npos)
        << stats.out;
}

// Test mode off while the connection is open closes it, and says so.
TEST_F(HostPowerTest, TestModeOffSaysItClosedTheConnection)
{
    ExpectCtl({"test-mode", "on"}, "test mode on (a close by the stack leaves the controller running)\n");
    ExpectCtl({"test-mode", "off"},
              "test mode off; the driver closed the connection (HCI_CloseConnection), which the stack "
              "has to open again\n");
    EXPECT_EQ(SimStats()["reset_line"], "0");  // the close held the controller in reset
}

// Test mode, then the radio switched off: the stack lets go, the link
// stays. Raw commands keep working one after the other; their answers,
// which the driver consumes for want of a reader, are shown from the wire;
// stats say the controller still runs; nothing failed or restarted.
TEST_F(HostPowerTest, TestModeWithTheStackGoneStillAnswersRawCommands)
{
    ExpectCtl({"test-mode", "on"}, "test mode on (a close by the stack leaves the controller running)\n");
    ExpectCtl({"set", "D4"}, "D4\n");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("cmd " + std::to_string(i));
        const ToolResult result = Ctl({"cmd", "0x04", "0x0001"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("Read Local Version Information (0x1001)"), std::string::npos)
            << result.out;
    }
    const ToolResult stats = Ctl({"stats"});
    EXPECT_NE(stats.out.find("power state: D4 (switched off, but the controller runs: test mode "
                             "kept the link)\n"),
              std::string::npos)
        << stats.out;
    EXPECT_NE(stats.out.find("recoveries: 0\n"), std::string::npos) << stats.out;
    std::ifstream in(m_dir.File("driver.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"WritePacket failed", "RECOVER BT", "WaitForSingleObject timeout"}) {
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("packets from the controller are consumed"), std::string::npos) << log;
    // Switched on, the stack opens the link test mode kept and reads again.
    ExpectCtl({"set", "D0"}, "D0\n");
    const ToolResult again = Ctl({"cmd", "0x04", "0x0009"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("Read BD ADDR (0x1009)"), std::string::npos) << again.out;
}

TEST_F(HostPowerTest, OffAndOnReopensTheStackAndTheCloseWritesOneRecord)
{
    SwitchOffAndOn(false);
}

TEST_F(HostPowerTest, OffAndOnWithTheBatteryLowWritesTheRecordAtSwitchOn)
{
    SwitchOffAndOn(true);
}

// The power manager, a test program and the controller's faults overlap,
// round after round: every request answers, the host stays up, and in the
// end the radio is on and carries traffic (SIGTERM then closes it cleanly).
TEST_F(HostPowerTest, OverlappingRequestsAndFaultsLeaveTheHostUp)
{
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::future<ToolResult>> requests;
        auto request = [this, &requests](std::vector<std::string> args) {
            requests.push_back(std::async(std::launch::async, [this, args] { return Ctl(args); }));
        };
        request({"test-mode", round % 2 == 0 ? "on" : "off"});
        request({"set", "D4"});
        request({"write", "01011000"});
        if (round % 3 == 0) {
            EXPECT_TRUE(m_sim->InjectGarbage(0xFF));
        }
        request({"set", "D0"});
        for (auto& pending : requests) {
            ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const ToolResult result = pending.get();
            // Done, or refused by the device (radio off, say): never a lost channel.
            EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 4) << result.err;
        }
    }
    // Test mode off closes a connection it kept, beneath the stack; a switch
    // off and on brings the stack's transport back in any case.
    EXPECT_EQ(Ctl({"test-mode", "off"}).exitCode, 0);
    EXPECT_EQ(Ctl({"set", "D4"}).exitCode, 0);
    EXPECT_EQ(Ctl({"set", "D0"}).exitCode, 0);
    ASSERT_TRUE(m_sim->Command("clear-commands"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool bArrived = false;
    while (!bArrived && std::chrono::steady_clock::now() < deadline) {
        if (Ctl({"write", "01011000"}).exitCode == 0) {
            bArrived = Has(SimCommands(), "01011000");
        }
    }
    EXPECT_TRUE(bArrived) << m_host->Output();
    ExpectCtl({"get"}, "D0\n");
}

}  // namespace
