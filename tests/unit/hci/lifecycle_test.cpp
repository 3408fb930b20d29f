// Two lifecycle operations at once, each overlap held open at the moment
// that matters: closes that meet, reads and writes that meet a close,
// recoveries that meet a switch-off or each other, the port failing, a
// packet half received at the close, a switch-on in the middle of a close.
#include "lifecycle_fixture.h"

#include "ce/host/event_log.h"
#include "support/wait_until.h"

namespace hci_test {
namespace {

using std::chrono::seconds;

const std::string kClosePort = "COM2:";
const std::string kStop = "0x01040008";
const std::string kStart = "0x01040004";

TEST_F(LifecycleTest, SecondCloseWaitsForTheFirstAndFreesNothingTwice)
{
    Open();
    SHARED_SET(g_bTestMode, 1);
    ce::test::StartJournal();
    // Test mode switched off: its close is held with the port still open.
    const int first = ce::test::HoldAt("CloseHandle", kClosePort);
    std::future<void> testModeOff = Run([] { EXPECT_TRUE(SetTestMode(0)); });
    ASSERT_TRUE(ce::test::WaitHeld(first, 10000));

    // The stack's own close meanwhile (a switch-off, a recovery's stop).
    const int second = ce::test::HoldAt("CloseHandle", kClosePort);
    std::future<void> stackClose = Run([] { HCI_CloseConnection(); });
    EXPECT_FALSE(ce::test::WaitHeld(second, 300)) << "a second teardown began";
    ce::test::ReleaseHold(first);
    ce::test::ReleaseHold(second);

    ASSERT_TRUE(Within(testModeOff, seconds(10)));
    ASSERT_TRUE(Within(stackClose, seconds(10)));
    EXPECT_EQ(JournalCount("CloseHandle", "COM2:"), 1u);
    EXPECT_EQ(JournalCount("CloseHandle", "GIO1:"), 1u);
    EXPECT_EQ(Count(" +++ HCI_CloseConnection +++\r\n"), 2u);
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(ce::GpioLevel(139), 0);
}

TEST_F(LifecycleTest, ReaderThatCallsAgainDuringACloseReturnsAtOnce)
{
    Open();
    std::promise<void> again;
    std::shared_future<void> callAgain = again.get_future().share();
    std::promise<std::vector<int>> results;
    std::future<std::vector<int>> reads = results.get_future();
    Run([&results, callAgain] {
        std::vector<int> got;
        StackBuffer buffer(260);
        DWORD dwType = 0;
        // Released by the close; then once more, as a stack's loop does,
        // once the close has gone past its release and its cancel.
        got.push_back(HCI_ReadPacket(&dwType, &buffer.desc));
        callAgain.wait();
        got.push_back(HCI_ReadPacket(&dwType, &buffer.desc));
        results.set_value(got);
    });
    ASSERT_TRUE(WaitUntil([] { return SHARED_GETP(g_hci.pReadBuffer) != nullptr; }));
    ce::test::StartJournal();
    const int held = ce::test::HoldAt("CloseHandle", kClosePort);
    std::future<void> close = Run([] { HCI_CloseConnection(); });
    ASSERT_TRUE(ce::test::WaitHeld(held, 10000));
    again.set_value();

    // The second read ends while the close is still held.
    ASSERT_EQ(reads.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(reads.get(), (std::vector<int>{0, 0}));
    ce::test::ReleaseHold(held);
    ASSERT_TRUE(Within(close, seconds(10)));
    EXPECT_EQ(Count("ReadPacket return zero length packet"), 0u);
    EXPECT_EQ(Count("SetEvent failed"), 0u);
    EXPECT_EQ(Count("WaitForSingleObject"), 0u);

    // The transport is not lost: it opens and carries traffic again.
    Open();
    ASSERT_EQ(WriteCommand(ReadBdAddr()), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0;
    EXPECT_EQ(Read(buffer, &dwType), 1);
}

struct OverlapWrite {
    const char* name;
    bool (*write)();
    const char* line;  // what the refused writer logs
};

class WriteDuringCloseTest : public LifecycleTest,
                             public ::testing::WithParamInterface<OverlapWrite> {};

TEST_P(WriteDuringCloseTest, IsRefusedAndStartsNoRecovery)
{
    AnswerServiceCommands();
    Open();
    ce::test::StartJournal();
    const int held = ce::test::HoldAt("CloseHandle", kClosePort);
    std::future<void> close = Run([] { HCI_CloseConnection(); });
    ASSERT_TRUE(ce::test::WaitHeld(held, 10000));

    bool fSent = true;
    bool (*pfnWrite)() = GetParam().write;
    std::future<void> write = Run([&fSent, pfnWrite] { fSent = pfnWrite(); });
    ASSERT_TRUE(Within(write, seconds(10)));
    EXPECT_FALSE(fSent);
    ce::test::ReleaseHold(held);
    ASSERT_TRUE(Within(close, seconds(10)));

    ASSERT_TRUE(DriverThreadsEnded());
    EXPECT_EQ(Recoveries(), 0u);
    EXPECT_EQ(Count("RECOVER BT"), 0u);
    EXPECT_EQ(Count(GetParam().line), 1u);
    EXPECT_EQ(Count("timeout"), 0u);
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriteDuringCloseTest,
    ::testing::Values(
        OverlapWrite{"Stack",
                     [] {
                         StackBuffer buffer = StackBuffer::Holding(ReadBdAddr());
                         return HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc) == 1;
                     },
                     "HCI_WritePacket - not active\r\n"},
        OverlapWrite{"Stream",
                     [] { return LifecycleTest::StreamWrite({0x01, 0x09, 0x10, 0x00}) != 0; },
                     "ERROR: QZV_Write:: BT Hardware Off \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, SwitchOffDuringARecoveryKeepsTheRadioOff)
{
    AnswerServiceCommands();
    Open();
    ce::test::StartJournal();
    const int pause = ce::test::HoldAt("WaitForSingleObject", " 2500");
    m_controller->InjectGarbage(0xFF);
    ASSERT_TRUE(ce::test::WaitHeld(pause, 10000));
    ASSERT_EQ(SHARED_GET(g_hci.opened), 0u);  // the recovery's stop closed it

    EXPECT_TRUE(SetPowerState(D4));
    ce::test::ReleaseHold(pause);
    ASSERT_TRUE(DriverThreadsEnded());

    EXPECT_EQ(m_stack->Commands(), (std::vector<DWORD>{IOCTL_SERVICE_STOP, IOCTL_SERVICE_STOP}));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(ce::GpioLevel(139), 0);
    EXPECT_EQ(Count("RecoveryThread: radio switched off, transport left stopped\r\n"), 1u);

    // The next switch-on starts it.
    EXPECT_TRUE(SetPowerState(D0));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
}

TEST_F(LifecycleTest, SwitchOnAfterARefusedSwitchOffDuringARecoveryStartsTheRadio)
{
    // The stack refuses a stop while it is stopped already.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    AnswerServiceCommands();
    m_stack->RefuseWhen([stopped](DWORD dwCode) {
        if (dwCode == IOCTL_SERVICE_STOP) {
            return stopped->exchange(true);
        }
        stopped->store(false);
        return false;
    });
    Open();
    ce::test::StartJournal();
    const int pause = ce::test::HoldAt("WaitForSingleObject", " 2500");
    m_controller->InjectGarbage(0xFF);
    ASSERT_TRUE(ce::test::WaitHeld(pause, 10000));
    ASSERT_EQ(SHARED_GET(g_hci.opened), 0u);

    EXPECT_TRUE(SetPowerState(D4));
    EXPECT_EQ(Count("[ZK5590 BT]:Hardware Could not be stopped"), 1u);
    ce::test::ReleaseHold(pause);
    ASSERT_TRUE(DriverThreadsEnded());
    EXPECT_EQ(Count("RecoveryThread: radio switched off, transport left stopped\r\n"), 1u);
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);

    EXPECT_TRUE(SetPowerState(D0));
    EXPECT_EQ(m_stack->Commands(),
              (std::vector<DWORD>{IOCTL_SERVICE_STOP, IOCTL_SERVICE_STOP, IOCTL_SERVICE_START}));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    EXPECT_EQ(ce::GpioLevel(139), 1);
}

// A stack that does not act on a recovery's commands: it takes them and
// does nothing, or refuses them.
struct DeafStack {
    const char* name;
    bool refuses;
};

class DeafStackTest : public LifecycleTest, public ::testing::WithParamInterface<DeafStack> {};

TEST_P(DeafStackTest, LinkIsLeftToRecoverAgainAtItsNextFault)
{
    SetTransportValue(u"DriverTimeout", 200);
    if (GetParam().refuses) {
        m_stack->RefuseWhen([](DWORD) { return true; });
    }
    Open();
    const std::vector<DWORD> restart = {IOCTL_SERVICE_STOP, IOCTL_SERVICE_START};
    m_controller->InjectGarbage(0xFF);
    ASSERT_TRUE(WaitUntil([this, &restart] { return m_stack->Completed() == restart; }));
    ASSERT_TRUE(DriverThreadsEnded());
    // The connection is the stack's still, and no recovery runs for it: it
    // is not left failed.
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_OPEN));

    // Nothing serves the write (the dispatch thread ended at the byte): its
    // time-out is a fault of its own, and asks the stack again.
    EXPECT_EQ(WriteCommand(ReadBdAddr()), 0);
    ASSERT_TRUE(DriverThreadsEnded());
    EXPECT_EQ(Recoveries(), 2u);
    EXPECT_EQ(Count("ERROR: HCI!WritePacket: WaitForSingleObject timeout on hRequestDoneEvent\r\n"), 1u);
    EXPECT_EQ(m_stack->Commands(), (std::vector<DWORD>{IOCTL_SERVICE_STOP, IOCTL_SERVICE_START,
                                                       IOCTL_SERVICE_STOP, IOCTL_SERVICE_START}));
}

INSTANTIATE_TEST_SUITE_P(Stacks, DeafStackTest,
                         ::testing::Values(DeafStack{"Ignores", false}, DeafStack{"Refuses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, RecoveryThatCannotStartLeavesTheLinkToTheNextFault)
{
    SetTransportValue(u"DriverTimeout", 200);
    AnswerServiceCommands();
    Open();
    ce::test::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    m_controller->InjectGarbage(0xFF);
    ASSERT_TRUE(WaitUntil([this] { return Count("ERROR: HCI!StartRecovery: CreateThread failed") > 0; }));
    ASSERT_EQ(WaitForSingleObject(ThreadHandle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_OPEN));

    // The write's time-out recovers it.
    EXPECT_EQ(WriteCommand(ReadBdAddr()), 0);
    ASSERT_TRUE(WaitUntil([this] {
        return m_stack->Completed() == std::vector<DWORD>{IOCTL_SERVICE_STOP, IOCTL_SERVICE_START};
    }));
    ASSERT_TRUE(DriverThreadsEnded());
    EXPECT_EQ(Recoveries(), 1u);
    // Reopened, with a dispatch thread of its own.
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_OPEN));
    EXPECT_EQ(SHARED_GET(g_hci.fStopThread), 0u);
}

// The dispatch thread ending by itself, as each of its failed writes makes it.
struct SelfEnd {
    const char* name;
    DWORD dwSleepState;  // before the byte
    Bytes received;      // from the controller; none: the stack's write
    const char* line;
};

class SelfEndedDispatchTest : public LifecycleTest,
                              public ::testing::WithParamInterface<SelfEnd> {};

TEST_P(SelfEndedDispatchTest, TestModeDoesNotKeepTheLink)
{
    const SelfEnd& c = GetParam();
    Open();
    SHARED_SET(g_bTestMode, 1);
    HANDLE hThread = ThreadHandle();
    SHARED_SET(g_hci.dwSleepState, c.dwSleepState);
    ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    if (c.received.empty()) {
        WriteCommand(ReadBdAddr());
    } else {
        m_controller->InjectRaw(c.received);
    }
    ASSERT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(Count(c.line), 1u);
    ASSERT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_OPEN));

    HCI_CloseConnection();

    EXPECT_EQ(Count("Test Mode Active"), 0u);
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_CLOSED));
    EXPECT_EQ(ce::GpioLevel(139), 0);
    // The next open brings a working link.
    Open();
    ASSERT_EQ(WriteCommand(ReadBdAddr()), 1);
    SHARED_SET(g_bTestMode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SelfEndedDispatchTest,
    ::testing::Values(
        SelfEnd{"GoToSleepAck", SLEEP_STATE_AWAKE, {HCI_GO_TO_SLEEP_IND},
                "HCI: ProcessSleepInd(): Send GoToSleepAck failed\r\n"},
        SelfEnd{"WakeUpAck", SLEEP_STATE_ASLEEP, {HCI_WAKE_UP_IND},
                "HCI: ProcessWakeUpInd(): Send WakeUpAck failed\r\n"},
        SelfEnd{"Send", SLEEP_STATE_AWAKE, {}, "HCI: SendPacketRequest(): Send packet failed\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, OneFaultMakesOneRecovery)
{
    SetTransportValue(u"DriverTimeout", 200);
    AnswerServiceCommands();
    Open();
    ce::test::StartJournal();
    // The recovery the byte starts is held at its stop: the link is failed
    // but not yet closed when the write runs out.
    const int stop = ce::test::HoldAt("DeviceIoControl", kStop);
    m_controller->InjectGarbage(0xFF);
    ASSERT_TRUE(ce::test::WaitHeld(stop, 10000));
    EXPECT_EQ(WriteCommand(ReadBdAddr()), 0);
    EXPECT_EQ(Count("ERROR: HCI!WritePacket: WaitForSingleObject timeout on hRequestDoneEvent\r\n"), 1u);
    ce::test::ReleaseHold(stop);

    ASSERT_TRUE(DriverThreadsEnded());
    EXPECT_EQ(Recoveries(), 1u);
    EXPECT_EQ(m_stack->Commands(), (std::vector<DWORD>{IOCTL_SERVICE_STOP, IOCTL_SERVICE_START}));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
}

TEST_F(LifecycleTest, FailedPortOnALiveLinkStartsTheRecovery)
{
    AnswerServiceCommands();
    Open();
    // The dispatch thread's next one-byte read, after it has served the write.
    ce::test::FailCall("ReadFile", 1, ERROR_GEN_FAILURE);
    WriteCommand(ReadBdAddr());

    const std::vector<DWORD> restart = {IOCTL_SERVICE_STOP, IOCTL_SERVICE_START};
    ASSERT_TRUE(WaitUntil([this, &restart] { return m_stack->Completed() == restart; }));
    ASSERT_TRUE(DriverThreadsEnded());
    EXPECT_EQ(Recoveries(), 1u);
    EXPECT_EQ(Count("ERROR: HCI!DispatchThread: Port read failed (0x0000001f)\r\n"), 1u);
    // The new connection reads the port again.
    ASSERT_EQ(WriteCommand(ReadBdAddr()), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0;
    EXPECT_EQ(Read(buffer, &dwType), 1);
}

TEST_F(LifecycleTest, CloseWithAPacketHalfReceivedDoesNotWaitForTheRest)
{
    Open();
    std::future<void> reader = Run([] {
        StackBuffer buffer(260);
        DWORD dwType = 0;
        EXPECT_EQ(HCI_ReadPacket(&dwType, &buffer.desc), 0);
    });
    ASSERT_TRUE(WaitUntil([] { return SHARED_GETP(g_hci.pReadBuffer) != nullptr; }));
    // An event header that promises 16 parameter bytes, and one of them.
    m_controller->InjectRaw({0x04, 0x0E, 0x10, 0x01});
    ASSERT_TRUE(WaitUntil([] {
        return (SHARED_GET(g_hci.dwReadPosting) & 0xF) == 2;  // taken: inside the packet
    }));

    HCI_CloseConnection();

    ASSERT_TRUE(Within(reader, seconds(10)));
    EXPECT_EQ(Count("timeout"), 0u);
    EXPECT_EQ(Count("ERROR"), 0u);
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
}

TEST_F(LifecycleTest, SwitchOnDuringALowBatteryCloseWritesTheWholeOnTimeOnce)
{
    AnswerServiceCommands(/*asyncClose=*/true);
    Open();
    SetEvent(g_hBatteryLowEvent);
    SHARED_SET(g_dwOnTick, GetTickCount() - 7000);
    ce::test::StartJournal();
    const int closing = ce::test::HoldAt("CloseHandle", kClosePort);
    EXPECT_TRUE(SetPowerState(D4));
    ASSERT_TRUE(ce::test::WaitHeld(closing, 10000));

    // The battery recovers and the radio comes back while the close runs.
    ResetEvent(g_hBatteryLowEvent);
    const int start = ce::test::HoldAt("DeviceIoControl", kStart);
    std::future<void> on = Run([] { EXPECT_TRUE(SetPowerState(D0)); });
    ASSERT_TRUE(ce::test::WaitHeld(start, 10000));
    ce::test::ReleaseHold(closing);
    ASSERT_TRUE(WaitUntil([] { return SHARED_GETP(g_hci.hUart) == nullptr; }));
    ce::test::ReleaseHold(start);
    ASSERT_TRUE(Within(on, seconds(10)));
    JoinAll();

    EXPECT_EQ(UsageRecordSeconds(), std::vector<DWORD>{7});
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
}

}  // namespace
}  // namespace hci_test
