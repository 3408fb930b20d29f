// RecoveryThread on its own: the count line, the stop and start commands
// to the stack's device with the pause between, fRecovering cleared.
#include "transport_fixture.h"

#include "support/driver_pauses.h"

namespace transport_test {
namespace {

// Runs recoveries without opening a link and checks what they leave behind: the commands m_stack
// received, the journal of system calls, the log and the counters. Tests that call RecoveryThread
// directly run it on their own thread, so its effects are complete when it returns. Tests of
// StartRecovery go through CreateThread, so a started recovery has to be waited for before its
// results are read.
class RecoveryTest : public TransportTest {};

TEST_F(RecoveryTest, StopsPausesAndStartsTheStacksTransport)
{
    ce::test::StartJournal();
    SHARED_SET(g_hci.fRecovering, 1);
    EXPECT_EQ(0u, RecoveryThread(&g_hci));
    auto commands = m_stack->Commands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(IOCTL_SERVICE_STOP, commands[0].dwCode);
    EXPECT_EQ(IOCTL_SERVICE_START, commands[1].dwCode);
    for (const auto& command : commands) {
        EXPECT_EQ("63006100720064000000", Hex(command.input));  // L"card", 10 bytes
    }
    // The pause lies between the two commands.
    std::vector<std::string> order;
    // Journal entries are in call order, so commands and pause reduce to one list whose middle
    // entry must be the pause. Either Sleep or a timed wait counts; the length check keeps size()
    // - 5 from wrapping on short arguments.
    for (const auto& entry : ce::test::Journal()) {
        if (entry.op == "DeviceIoControl") {
            order.push_back(entry.op + " " + entry.args.substr(0, 18));
        } else if ((entry.op == "Sleep" || entry.op == "WaitForSingleObject") &&
                   entry.args.size() > 5 && entry.args.substr(entry.args.size() - 5) == " 2500") {
            order.push_back("pause 2500");
        }
    }
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ("pause 2500", order[1]);
    EXPECT_NE(std::string::npos, order[0].find("0x01040008")) << order[0];
    EXPECT_NE(std::string::npos, order[2].find("0x01040004")) << order[2];
    EXPECT_EQ(0u, SHARED_GET(g_hci.fRecovering));
}

TEST_F(RecoveryTest, WithoutTheStacksDeviceItStillPausesAndEnds)
{
    CloseHandle((HANDLE)SHARED_GETP(g_hBtd));
    SHARED_SETP(g_hBtd, INVALID_HANDLE_VALUE);
    ce::test::StartJournal();
    SHARED_SET(g_hci.fRecovering, 1);
    EXPECT_EQ(0u, RecoveryThread(&g_hci));
    EXPECT_EQ(1u, qzv::test::DriverPauses(2500));
    EXPECT_EQ(0u, SHARED_GET(g_hci.fRecovering));
    EXPECT_EQ(1u, Count("********** RECOVER BT "));
    m_dwRecoverCountAtStart = SHARED_GET(g_dwRecoverCount);  // ran here, no thread to wait for
}

TEST_F(RecoveryTest, CountsRecoveriesSinceTheLibraryWasLoaded)
{
    // Starting from 2 shows that the count is raised before it is logged: the line must say 3.
    SHARED_SET(g_dwRecoverCount, 2);
    m_dwRecoverCountAtStart = 2;
    RecoveryThread(&g_hci);
    EXPECT_EQ(1u, Count("********** RECOVER BT 3 ********** \r\n"));
    EXPECT_EQ(3u, SHARED_GET(g_dwRecoverCount));
}

TEST_F(RecoveryTest, StartRecoverySetsTheFlagFirstAndTheThreadClearsIt)
{
    ce::test::StartJournal();
    StartRecovery(&g_hci);
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
    EXPECT_EQ(1u, JournalCount("CreateThread"));
    EXPECT_EQ(0u, SHARED_GET(g_hci.fRecovering));
}

TEST_F(RecoveryTest, RecoveryThatCannotStartLeavesNoRestartUnderWay)
{
    // The failed call leaves no thread to clear fRecovering, so StartRecovery has to do it.
    // ERROR_NOT_ENOUGH_MEMORY is 8, hence 0x00000008 in the log.
    ce::test::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    StartRecovery(&g_hci);
    EXPECT_EQ(0u, SHARED_GET(g_hci.fRecovering));
    EXPECT_EQ(1u, Count("ERROR: HCI!StartRecovery: CreateThread failed (0x00000008)\r\n"));
    EXPECT_EQ(0u, Recoveries());
}

}  // namespace
}  // namespace transport_test
