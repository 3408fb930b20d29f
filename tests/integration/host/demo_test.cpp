// The demo end to end, and its capture as the standard tools read it.
#include <gtest/gtest.h>

#include <algorithm>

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
        HostProcess host({"--demo", "--btsnoop", Path("demo.btsnoop"), "--event-log", Path("demo.celog"),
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
    for (const char* complaint : {"alformed", "nvalid", "too short"}) {
        EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << "\n" << out;
    }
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
    std::string malformed;
    ASSERT_EQ(RunCommand("tshark -r " + Path("demo.btsnoop") + " -Y _ws.malformed 2>/dev/null", &malformed), 0);
    EXPECT_EQ(malformed, "");
}

}  // namespace
}  // namespace hosttest
