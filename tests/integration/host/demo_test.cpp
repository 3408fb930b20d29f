// The demo end to end, and its capture as the standard tools read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "host_fixture.h"
#include "integration/support/host_process.h"

namespace hosttest {
namespace {

class DemoTest : public HostTest {
protected:
    // Runs the demo with its files in the test's folder; false (with the
    // output as a failure) when it did not pass.
    bool RunDemo()
    {
        HostProcess host({"--demo", "--btsnoop", Path("demo.btsnoop"), "--wire", Path("wire.btsnoop"),
                          "--timeline", Path("timeline.btsnoop"), "--event-log", Path("demo.celog"),
                          "--driver-log", Path("driver.log")},
                         m_dir);
        int code = host.Wait(std::chrono::seconds(60));
        m_lines = host.Lines();
        EXPECT_EQ(code, 0) << host.Output();
        EXPECT_TRUE(host.WaitForLine("result: 7 of 7 steps passed").has_value()) << host.Output();
        return code == 0;
    }
    bool Printed(const std::string& text) const
    {
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> m_lines;
};

TEST_F(DemoTest, EveryStepPassesAndTheSummaryTellsTheTraffic)
{
    ASSERT_TRUE(RunDemo());
    std::string error;
    std::vector<SnoopRecord> records = ReadBtsnoop(Path("demo.btsnoop"), &error);
    ASSERT_FALSE(records.empty()) << error;

    // The summary counts exactly what the capture holds, each way.
    size_t sent = 0, sentBytes = 0, received = 0, receivedBytes = 0;
    bool aclEachWay[2] = {false, false};
    for (const SnoopRecord& r : records) {
        (r.received ? received : sent) += 1;
        (r.received ? receivedBytes : sentBytes) += r.packet.size();
        if (r.packet[0] == 2) {
            aclEachWay[r.received] = true;
        }
    }
    EXPECT_TRUE(Printed("stack to controller: " + std::to_string(sent) + " packets, " + std::to_string(sentBytes) + " bytes"));
    EXPECT_TRUE(Printed("controller to stack: " + std::to_string(received) + " packets, " +
                        std::to_string(receivedBytes) + " bytes"));
    EXPECT_TRUE(aclEachWay[0] && aclEachWay[1]);
    EXPECT_TRUE(Printed("capture: " + Path("demo.btsnoop")));
    EXPECT_TRUE(Printed("bring-up time: "));

    // The stack's first packet is its HCI Reset; the driver's own
    // configuration commands stay inside the transport.
    EXPECT_EQ(records.front().packet, (std::vector<uint8_t>{0x01, 0x03, 0x0C, 0x00}));
    EXPECT_FALSE(records.front().received);

    // Two usage records: the recovery's close and the final one.
    std::string usage;
    EXPECT_EQ(RunCommand(ProgramPath("qzv-usage") + " " + Path("demo.celog"), &usage), 0);
    EXPECT_NE(usage.find("2 usage records, 0 damaged"), std::string::npos) << usage;
}

// tshark decodes each record in full (-V): some faults show only there.
std::string Tshark(const std::string& path, const std::string& more)
{
    std::string out;
    EXPECT_EQ(RunCommand("tshark -r " + path + " -V " + more + " 2>/dev/null", &out), 0) << path;
    return out;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The demo's ACL packets, each one L2CAP frame: in both captures, each way.
constexpr size_t kAclRecords = 6;
constexpr const char* kBtmonL2cap = "Channel: 63 len ";
constexpr const char* kTsharkL2cap = "CID: AMP Test Manager (0x003f)";

TEST_F(DemoTest, BtmonReadsTheCaptureWithoutComplaint)
{
    if (!HaveTool("btmon")) {
        GTEST_SKIP() << "btmon (Debian package bluez) is not installed";
    }
    ASSERT_TRUE(RunDemo());
    std::string out;
    ASSERT_EQ(RunCommand("btmon -r " + Path("demo.btsnoop") + " 2>&1", &out), 0) << out;
    for (const char* expected : {"HCI Command: Reset", "Read BD ADDR", "HCI Command: Inquiry", "ACL Data TX",
                                 "ACL Data RX", "Disconnect Complete"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    for (const char* complaint : {"alformed", "nvalid", "too short", "unexpected start frame"}) {
        EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << "\n" << out;
    }
    EXPECT_EQ(Count(out, kBtmonL2cap), kAclRecords) << out;
    // The wire: the driver's own commands and the notes beside them.
    ASSERT_EQ(RunCommand("btmon -r " + Path("wire.btsnoop") + " 2>&1", &out), 0) << out;
    for (const char* expected : {"New Index", "Read Local Version Information", "Vendor (0x3f|0x0110)",
                                 "sleep: controller sent GoToSleepInd (0x30)", "sleep: host sent WakeUpInd (0x32)",
                                 "line: COM2: 921600 baud, 8N1, RTS/CTS", "reset-line: GPIO 139 low",
                                 "which starts no packet", "Note: recovery: the driver restarted", "Close Index",
                                 "ACL Data TX", "ACL Data RX"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    for (const char* complaint : {"alformed", "nvalid", "too short", "unexpected start frame"}) {
        EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << "\n" << out;
    }
    EXPECT_EQ(Count(out, kBtmonL2cap), kAclRecords) << out;
}

TEST_F(DemoTest, TsharkReadsEveryRecordAndFindsNoneMalformed)
{
    if (!HaveTool("tshark")) {
        GTEST_SKIP() << "tshark is not installed";
    }
    ASSERT_TRUE(RunDemo());
    std::string error;
    const size_t records = ReadBtsnoop(Path("demo.btsnoop"), &error).size();
    ASSERT_GT(records, 0u) << error;
    std::string frames;
    ASSERT_EQ(RunCommand("tshark -r " + Path("demo.btsnoop") + " -T fields -e frame.number 2>/dev/null", &frames), 0);
    EXPECT_EQ(static_cast<size_t>(std::count(frames.begin(), frames.end(), '\n')), records) << frames;
    EXPECT_EQ(Tshark(Path("demo.btsnoop"), "-Y _ws.malformed"), "");

    const size_t wireRecords = ReadMonitorCapture(Path("wire.btsnoop"), &error).size();
    ASSERT_GT(wireRecords, 0u) << error;
    ASSERT_EQ(RunCommand("tshark -r " + Path("wire.btsnoop") + " -T fields -e frame.number 2>/dev/null", &frames), 0);
    EXPECT_EQ(static_cast<size_t>(std::count(frames.begin(), frames.end(), '\n')), wireRecords) << frames;
    EXPECT_EQ(Tshark(Path("wire.btsnoop"), "-Y _ws.malformed"), "");

    for (const char* capture : {"demo.btsnoop", "wire.btsnoop"}) {
        const std::string out = Tshark(Path(capture), "");
        EXPECT_EQ(Count(out, kTsharkL2cap), kAclRecords) << capture;
        EXPECT_EQ(out.find("Data Fragment"), std::string::npos) << capture;
    }
}

// Every note of the wire capture is shown, with its text, by both btmon
// and tshark, as often as the capture holds it.
TEST_F(DemoTest, EveryNoteOfTheWireShowsInBtmonAndTshark)
{
    if (!HaveTool("btmon") || !HaveTool("tshark")) {
        GTEST_SKIP() << "btmon (bluez) or tshark is not installed";
    }
    ASSERT_TRUE(RunDemo());
    std::string error;
    const std::vector<MonitorRecord> records = ReadMonitorCapture(Path("wire.btsnoop"), &error);
    ASSERT_FALSE(records.empty()) << error;
    std::map<std::string, size_t> notes;
    for (const MonitorRecord& r : records) {
        ASSERT_NE(r.opcode, 13) << "a user-logging record, which tshark 4.0 cannot read";
        if (r.opcode == 12) {
            ASSERT_FALSE(r.data.empty());
            ASSERT_EQ(r.data.back(), 0) << "a note ends with a zero byte";
            ++notes[std::string(r.data.begin(), r.data.end() - 1)];
        }
    }
    ASSERT_GT(notes.size(), 5u);
    std::string btmon;
    ASSERT_EQ(RunCommand("btmon -C 250 -r " + Path("wire.btsnoop") + " 2>&1", &btmon), 0) << btmon;
    const std::string tshark = Tshark(Path("wire.btsnoop"), "");
    for (const auto& [text, times] : notes) {
        EXPECT_EQ(Count(btmon, "= Note: " + text + " "), times) << text << "\n" << btmon;
        EXPECT_EQ(Count(tshark, "System Note: " + text + "\n"), times) << text;
    }
}

std::string NoteText(const MonitorRecord& record)
{
    return std::string(record.data.begin(), std::find(record.data.begin(), record.data.end(), 0));
}

// The packets of one monitor index, type byte first, as the H4 capture
// holds them, with their direction (true: from the controller).
std::vector<SnoopRecord> IndexPackets(const std::vector<MonitorRecord>& records, uint16_t index)
{
    static const uint8_t kType[] = {0, 0, 1, 4, 2, 2, 3, 3};  // by opcode 2..7
    std::vector<SnoopRecord> packets;
    for (const MonitorRecord& r : records) {
        if (r.index == index && r.opcode >= 2 && r.opcode <= 7) {
            std::vector<uint8_t> packet{kType[r.opcode]};
            packet.insert(packet.end(), r.data.begin(), r.data.end());
            packets.push_back(SnoopRecord{r.opcode % 2 == 1, packet});
        }
    }
    return packets;
}

size_t FirstNote(const std::vector<MonitorRecord>& records, const std::string& text)
{
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i].opcode == 12 && NoteText(records[i]).find(text) != std::string::npos) {
            return i;
        }
    }
    return records.size();
}

// The timeline holds the wire capture's records as index 0 and the stack's
// capture's packets as index 1, the driver's lines among them, on one
// clock and in time order.
TEST_F(DemoTest, TheTimelineHoldsBothViewsAndTheDriversLinesInOneOrder)
{
    ASSERT_TRUE(RunDemo());
    std::string error;
    const std::vector<MonitorRecord> timeline = ReadMonitorCapture(Path("timeline.btsnoop"), &error);
    ASSERT_FALSE(timeline.empty()) << error;
    const std::vector<MonitorRecord> wire = ReadMonitorCapture(Path("wire.btsnoop"), &error);
    const std::vector<SnoopRecord> stack = ReadBtsnoop(Path("demo.btsnoop"), &error);
    ASSERT_FALSE(wire.empty() || stack.empty()) << error;

    ASSERT_GE(timeline.size(), 2u);
    EXPECT_EQ(timeline[0].opcode, 0);
    EXPECT_EQ(timeline[0].index, 0);
    EXPECT_EQ(timeline[1].opcode, 0);
    EXPECT_EQ(timeline[1].index, 1);
    for (size_t i = 1; i < timeline.size(); i++) {
        ASSERT_LE(timeline[i - 1].stamp, timeline[i].stamp) << "record " << i;
    }
    // Index 1 is the stack's capture packet for packet; index 0 carries
    // every record of the wire capture but its New Index, in its order.
    const std::vector<SnoopRecord> stackSide = IndexPackets(timeline, 1);
    ASSERT_EQ(stackSide.size(), stack.size());
    for (size_t i = 0; i < stack.size(); i++) {
        EXPECT_EQ(stackSide[i].packet, stack[i].packet) << "packet " << i;
        EXPECT_EQ(stackSide[i].received, stack[i].received) << "packet " << i;
    }
    std::vector<MonitorRecord> wireSide;
    for (const MonitorRecord& r : timeline) {
        if (r.index != 1 && r.opcode != 0) {
            wireSide.push_back(r);
        }
    }
    ASSERT_EQ(wireSide.size(), wire.size() - 1);
    for (size_t i = 0; i < wireSide.size(); i++) {
        EXPECT_EQ(wireSide[i].opcode, wire[i + 1].opcode) << "record " << i;
        EXPECT_EQ(wireSide[i].data, wire[i + 1].data) << "record " << i;
    }

    // Every line of the driver's log is a note, in the log's order, with
    // its thread; the recovery reads as one story: the stray byte on the
    // wire, the driver's complaint, its recovery, the stack's stop.
    std::ifstream log(Path("driver.log"));
    size_t from = 0, lines = 0;
    for (std::string line; std::getline(log, line);) {
        const size_t first = line.find_first_not_of(' '), last = line.find_last_not_of(' ');
        const std::string text = line.substr(first, last - first + 1);
        size_t found = from;
        while (found < timeline.size() &&
               !(timeline[found].opcode == 12 && NoteText(timeline[found]).rfind("driver [thread ", 0) == 0 &&
                 NoteText(timeline[found]).find("]: " + text) != std::string::npos)) {
            ++found;
        }
        ASSERT_LT(found, timeline.size()) << "driver line not found in order: " << text;
        from = found + 1;
        ++lines;
    }
    EXPECT_GE(lines, 10u);
    const size_t stray = FirstNote(timeline, "which starts no packet");
    const size_t complaint = FirstNote(timeline, "Recv ff");
    const size_t recover = FirstNote(timeline, "RECOVER BT");
    const size_t stop = FirstNote(timeline, "stack: service stop");
    const size_t restarted = FirstNote(timeline, "recovery: the driver restarted");
    EXPECT_LT(stray, complaint);
    EXPECT_LT(complaint, recover);
    EXPECT_LT(recover, stop);
    EXPECT_LT(stop, restarted);
    EXPECT_LT(restarted, timeline.size());
}

TEST_F(DemoTest, BtmonAndTsharkReadTheTimelineWholeWithBothIndexesAndTheDriversLines)
{
    const bool btmon = HaveTool("btmon"), tshark = HaveTool("tshark");
    if (!btmon && !tshark) {
        GTEST_SKIP() << "neither btmon nor tshark is installed";
    }
    ASSERT_TRUE(RunDemo());
    std::string out;
    if (btmon) {
        ASSERT_EQ(RunCommand("btmon -r " + Path("timeline.btsnoop") + " 2>&1", &out), 0) << out;
        for (const char* expected : {"(Primary,UART,COM2)", "(Primary,Virtual,stack)", "Note: driver [thread ",
                                     "+++ HCI_OpenConnection +++", "Note: line: COM2: 921600 baud",
                                     "Note: recovery: the driver restarted"}) {
            EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
        }
        for (const char* command : {"< HCI Command: Reset (0x03|0x0003) plen 0 ",
                                    "< HCI Command: Inquiry (0x01|0x0001) plen 5 "}) {
            for (const char* index : {"[hci0]", "[hci1]"}) {
                const size_t at = out.find(command);
                EXPECT_NE(out.find(index, at), std::string::npos) << command << index;
            }
        }
        for (const char* complaint : {"alformed", "nvalid", "too short"}) {
            EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << "\n" << out;
        }
    }
    if (tshark) {
        std::string error;
        const size_t records = ReadMonitorCapture(Path("timeline.btsnoop"), &error).size();
        ASSERT_GT(records, 0u) << error;
        ASSERT_EQ(RunCommand("tshark -r " + Path("timeline.btsnoop") + " -V 2>/dev/null", &out), 0);
        for (const char* expected : {"[Adapter ID: 0]", "[Adapter ID: 1]", "System Note: driver [thread ",
                                     "System Note: sleep: controller sent GoToSleepInd (0x30)"}) {
            EXPECT_NE(out.find(expected), std::string::npos) << expected;
        }
        std::string frames;
        ASSERT_EQ(RunCommand("tshark -r " + Path("timeline.btsnoop") + " -T fields -e frame.number 2>/dev/null",
                             &frames), 0);
        EXPECT_EQ(static_cast<size_t>(std::count(frames.begin(), frames.end(), '\n')), records);
        for (const char* file : {"timeline.btsnoop", "wire.btsnoop"}) {
            std::string malformed;
            ASSERT_EQ(RunCommand("tshark -r " + Path(file) + " -V -Y _ws.malformed 2>/dev/null", &malformed), 0);
            EXPECT_EQ(malformed, "") << file;
        }
    }
}

// The commands of a shipped script text, its includes expanded, as H4
// command packets without the type byte (as the monitor format holds them).
std::vector<std::vector<uint8_t>> ScriptSends(const std::string& name)
{
    std::ifstream in(std::string(QZV_SOURCE_DIR) + "/scripts/" + name + ".txt");
    std::vector<std::vector<uint8_t>> sends;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "include") {
            std::string file;
            words >> file;
            for (auto& send : ScriptSends(file)) {
                sends.push_back(std::move(send));
            }
        } else if (verb == "send") {
            std::vector<uint8_t> packet;
            for (std::string hex; words >> hex;) {
                packet.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
            }
            sends.emplace_back(packet.begin() + 1, packet.end());
        }
    }
    return sends;
}

TEST_F(DemoTest, TheWireHoldsTheScriptsCommandsInOrderAfterEachVersionQuery)
{
    ASSERT_TRUE(RunDemo());
    std::string error;
    const std::vector<MonitorRecord> records = ReadMonitorCapture(Path("wire.btsnoop"), &error);
    ASSERT_FALSE(records.empty()) << error;
    const std::vector<std::vector<uint8_t>> script = ScriptSends("qzv48_6.6.15.bts");
    ASSERT_EQ(script.size(), 5u);

    std::vector<std::vector<uint8_t>> commands;
    std::vector<size_t> at;  // record index of each command
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i].opcode == 2) {
            commands.push_back(records[i].data);
            at.push_back(i);
        }
    }
    // Each HCI Reset (the bring-up's and the recovery's) is followed by the
    // version query and then the script, command for command.
    const std::vector<uint8_t> reset{0x03, 0x0C, 0x00}, version{0x01, 0x10, 0x00};
    size_t configurations = 0;
    for (size_t i = 0; i + 1 < commands.size(); i++) {
        if (commands[i] != reset) {
            continue;
        }
        ++configurations;
        ASSERT_EQ(commands[i + 1], version);
        ASSERT_LE(i + 2 + script.size(), commands.size());
        for (size_t k = 0; k < script.size(); k++) {
            EXPECT_EQ(commands[i + 2 + k], script[k]) << "command " << k << " of the script";
        }
        // The baud change follows its vendor command (and its answer) as a
        // line note, before the next command; driver lines may come between.
        size_t note = at[i + 3] + 2;
        while (note < at[i + 4] && (records[note].opcode != 12 || NoteText(records[note]).rfind("line: ", 0) != 0)) {
            ++note;
        }
        ASSERT_LT(note, at[i + 4]);
        EXPECT_NE(NoteText(records[note]).find("921600 baud"), std::string::npos);
    }
    EXPECT_EQ(configurations, 2u);
    // A new controller index first, its open before the first command.
    EXPECT_EQ(records.front().opcode, 0);
    EXPECT_LT(std::find_if(records.begin(), records.end(), [](const MonitorRecord& r) { return r.opcode == 8; }) -
                  records.begin(),
              static_cast<long>(at.front()));
}

}  // namespace
}  // namespace hosttest
