// ExecuteCommand against the simulator: which packet ends the wait, and
// how each way of failing is reported.
#include <atomic>
#include <thread>

#include "ce/host/testing.h"
#include "init/init.h"
#include "init_fixture.h"
#include "sim/h4.h"
#include "transport/transport.h"

namespace qzv::init_test {
namespace {

constexpr uint16_t kVendorOpcode = 0xFD06;
const Bytes kVendorCommand = {0x01, 0x06, 0xFD, 0x01, 0x00};

class ExecuteCommandTest : public InitTest {
protected:
    // Answers the vendor command with these packets instead of its own
    // Command Complete.
    void AnswerWith(std::vector<Bytes> replies)
    {
        m_controller->SetHooks(
            [replies](sim::CommandContext& context) {
                if (context.opcode == kVendorOpcode) {
                    context.replies = replies;
                    context.handled = true;
                }
            },
            nullptr);
    }

    BOOL Execute(DWORD dwTimeout = 1000)
    {
        return ExecuteCommand(&g_hci, kVendorCommand.data(), LONG(kVendorCommand.size()), dwTimeout);
    }
};

TEST_F(ExecuteCommandTest, MatchingCompleteWithStatusZeroSucceeds)
{
    Open();
    EXPECT_TRUE(Execute());
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0], kVendorCommand);
    EXPECT_TRUE(m_log->Lines().empty());
}

// Packets that do not end the wait, each followed by the awaited Complete.
struct IgnoredCase {
    const char* name;
    Bytes packet;
};

class ExecuteCommandIgnores : public ExecuteCommandTest,
                              public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(ExecuteCommandIgnores, AndGoesOnWaiting)
{
    Open();
    AnswerWith({GetParam().packet, sim::MakeCommandComplete(kVendorOpcode, {0x00})});
    EXPECT_TRUE(Execute());
    EXPECT_TRUE(m_log->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ExecuteCommandIgnores,
    ::testing::Values(
        IgnoredCase{"command_status", sim::MakeCommandStatus(kVendorOpcode, 0x00)},
        IgnoredCase{"failed_status", sim::MakeCommandStatus(kVendorOpcode, 0x01)},
        IgnoredCase{"other_opcode_complete", sim::MakeCommandComplete(0x0C03, {0x00})},
        IgnoredCase{"other_opcode_failing", sim::MakeCommandComplete(0xFD07, {0x12})},
        IgnoredCase{"acl_data", sim::MakeAcl(0x0001, 2, {1, 2, 3})},
        // A Command Complete cut before its status byte is not the answer.
        IgnoredCase{"short_complete", Bytes{0x04, 0x0E, 0x03, 0x01, 0x06, 0xFD}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecuteCommandTest, FailingStatusGivesOneWarnLine)
{
    m_controller->SetCommandStatus(kVendorOpcode, 0x12);
    Open();
    EXPECT_FALSE(Execute());
    EXPECT_EQ(m_log->Lines(),
              std::vector<std::string>{"WARN: HCI!ExecuteCommand: Command 0xfd06 return status 0x12\r\n"});
}

TEST_F(ExecuteCommandTest, PacketLargerThanTheBufferFailsTheRead)
{
    Open();
    // 1 + 4 + 300 bytes: more than the 259 offered.
    AnswerWith({sim::MakeAcl(0x0001, 2, Bytes(300, 0xAB)), sim::MakeCommandComplete(kVendorOpcode, {0})});
    EXPECT_FALSE(Execute());
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!ExecuteCommand: ReadPacket failed\r\n"));
}

TEST_F(ExecuteCommandTest, LargestEventStillFits)
{
    Open();
    AnswerWith({sim::MakeEvent(0xFF, Bytes(255, 0x55)), sim::MakeCommandComplete(kVendorOpcode, {0})});
    EXPECT_TRUE(Execute());
}

TEST_F(ExecuteCommandTest, NoAnswerFailsTheRead)
{
    Open();
    AnswerWith({sim::MakeCommandStatus(kVendorOpcode, 0x00)});
    EXPECT_FALSE(Execute(50));
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!ExecuteCommand: ReadPacket failed\r\n"));
}

TEST_F(ExecuteCommandTest, FailedSendIsLoggedWithTypeAndLength)
{
    // A sleeping controller that never answers the wake-up: the send times out.
    m_controller->Update([](sim::Config& config) { config.answerWakeUp = false; });
    Open(SLEEP_STATE_ASLEEP);
    EXPECT_FALSE(Execute(50));
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!ExecuteCommand: WritePacket type 0x01 length 5 failed\r\n"));
    EXPECT_TRUE(Commands().empty());
}

TEST_F(ExecuteCommandTest, CommandTooShortForAnOpcodeIsRefused)
{
    Open();
    const BYTE abShort[3] = {0x01, 0x06, 0xFD};
    EXPECT_FALSE(ExecuteCommand(&g_hci, abShort, 3, 1000));
    EXPECT_TRUE(m_log->Contains("ERROR: HCI!ExecuteCommand: Command packet too short (3)\r\n"));
    EXPECT_TRUE(Commands().empty());
}

// A controller that keeps sending unrelated events, each well within the
// time-out, cannot hold the caller beyond the overall deadline. The clock is
// moved past the deadline once a few events have been dropped, so the
// outcome does not hang on the machine's speed.
TEST_F(ExecuteCommandTest, EndlessUnrelatedTrafficEndsAtTheDeadline)
{
    const DWORD dwTimeout = 5000;
    Open();
    AnswerWith({});
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // The stream begins once the command is in: a packet that nobody
        // reads would hold the dispatch thread before it sends the command.
        m_controller->WaitUntil([](const sim::Stats& s) { return s.commands >= 1; },
                                std::chrono::seconds(5));
        // One event at a time, the next once the previous has left the
        // simulator: a steady stream without pauses. It ends by itself, so a
        // wait without a deadline fails the test instead of hanging it.
        for (int sent = 0; !stop && sent < 200; sent++) {
            if (sent == 3) {
                ce::test::SetTickOffset(dwTimeout * EXECUTE_COMMAND_DEADLINE_FACTOR);
            }
            uint64_t out = m_controller->GetStats().eventsOut;
            m_controller->InjectRaw(sim::MakeCommandStatus(0x0401, 0x00));
            m_controller->WaitUntil([&](const sim::Stats& s) { return s.eventsOut > out || stop; },
                                    std::chrono::milliseconds(100));
        }
    });
    BOOL fResult = Execute(dwTimeout);
    stop = true;
    feeder.join();

    EXPECT_FALSE(fResult);
    EXPECT_EQ(m_log->Lines(),
              std::vector<std::string>{"ERROR: HCI!ExecuteCommand: No Command Complete for 0xfd06 within 20000 ms\r\n"});
}

}  // namespace
}  // namespace qzv::init_test
