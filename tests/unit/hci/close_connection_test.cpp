// HCI_CloseConnection: the teardown, test mode, low-battery mode and the
// on-time accounting; a close while the post-reset configuration runs.
#include <future>
#include <thread>

#include "ce/host/event_log.h"
#include "hci_fixture.h"
#include "support/case_name.h"

namespace hci_test {
namespace {

using LineList = std::vector<std::string>;

const std::string kCloseIn = " +++ HCI_CloseConnection +++\r\n";
const std::string kCloseOut = " --- HCI_CloseConnection ---\r\n";
const std::string kTestMode =
    "******************* Test Mode Active - Skip Hardware Shutdown ***************** \r\n";

class CloseConnectionTest : public HciTest {};

TEST_F(CloseConnectionTest, CloseWithNothingOpenOnlyAccountsTheOnTime)
{
    ce::test::StartJournal();

    HCI_CloseConnection();

    EXPECT_EQ(Lines(), (LineList{kCloseIn, kCloseOut}));
    EXPECT_TRUE(ce::test::Journal().empty());
    EXPECT_TRUE(UsageRecordSeconds().empty());

    g_dwOnTick = GetTickCount() - 3000;
    HCI_CloseConnection();
    EXPECT_EQ(UsageRecordSeconds(), std::vector<DWORD>{3});
    EXPECT_EQ(g_dwOnTick, 0u);
}

TEST_F(CloseConnectionTest, TeardownReleasesEverythingAndHoldsTheControllerInReset)
{
    Open();
    HANDLE hThread = ThreadHandle();
    ce::test::StartJournal();

    HCI_CloseConnection();

    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(SHARED_GET(g_hci.fStopThread), 1u);
    EXPECT_EQ(SHARED_GETP(g_hci.hUart), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hDispatchThread), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hReadBufferEvent), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hReadPacketEvent), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hRequestDoneEvent), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.pGpio), nullptr);
    EXPECT_EQ(ce::GpioLevel(139), 0);
    // The thread was awaited before its handle went.
    EXPECT_EQ(WaitForSingleObject(hThread, 0), WAIT_FAILED);
    EXPECT_EQ(JournalCount("CloseHandle", "COM2:"), 1u);
    EXPECT_EQ(JournalExact("Sleep", "100"), 1u);  // between the two sections
    // The stack's device stays open for the next open.
    EXPECT_NE(g_hBtd, INVALID_HANDLE_VALUE);
    EXPECT_EQ(UsageRecordSeconds().size(), 1u);
    EXPECT_EQ(g_dwOnTick, 0u);
}

TEST_F(CloseConnectionTest, CloseReleasesABlockedReader)
{
    Open();
    std::promise<int> result;
    std::thread reader([&result] {
        StackBuffer buffer(260);
        DWORD dwType = 0;
        result.set_value(HCI_ReadPacket(&dwType, &buffer.desc));
    });
    // The reader's buffer is posted once the dispatch thread could take it.
    ASSERT_TRUE(WaitUntil([] { return SHARED_GETP(g_hci.pReadBuffer) != nullptr; }));

    HCI_CloseConnection();

    std::future<int> done = result.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    reader.join();
    EXPECT_EQ(done.get(), 0);
    // A close under way is no read failure.
    EXPECT_EQ(Count("ReadPacket return zero length packet"), 0u);
}

TEST_F(CloseConnectionTest, TestModeKeepsTheConnectionButEndsTheOnTime)
{
    Open();
    HANDLE hUart = UartHandle();
    SHARED_SET(g_bTestMode, 1);
    ce::test::StartJournal();
    m_log->Clear();

    HCI_CloseConnection();

    EXPECT_EQ(Lines(), (LineList{kCloseIn, kTestMode, kCloseOut}));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    EXPECT_EQ(UartHandle(), hUart);
    EXPECT_EQ(JournalCount("CloseHandle"), 0u);
    EXPECT_EQ(ce::GpioLevel(139), 1);
    EXPECT_EQ(UsageRecordSeconds().size(), 1u);
    EXPECT_EQ(g_dwOnTick, 0u);

    // The stack opens again while test mode keeps the connection: it is
    // left as it is and carries traffic; the on-time starts again.
    EXPECT_EQ(HCI_OpenConnection(), 1);
    EXPECT_EQ(UartHandle(), hUart);
    EXPECT_NE(g_dwOnTick, 0u);
    ASSERT_EQ(WriteCommand({0x09, 0x10, 0x00}), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0;
    EXPECT_EQ(Read(buffer, &dwType), 1);

    // Switching test mode off closes for real.
    SHARED_SET(g_bTestMode, 0);
    HCI_CloseConnection();
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(SHARED_GETP(g_hci.hUart), nullptr);
}

TEST_F(CloseConnectionTest, LowBatteryCloseStoresTheSecondsAndWritesNoRecord)
{
    Open();
    g_bLowBattery = 1;
    const DWORD dwOnTick = GetTickCount() - 4000;
    g_dwOnTick = dwOnTick;
    ce::test::StartJournal();

    HCI_CloseConnection();

    EXPECT_TRUE(UsageRecordSeconds().empty());
    EXPECT_EQ(g_wOnTimeSeconds, 4);
    EXPECT_EQ(g_dwOnTick, dwOnTick);
    EXPECT_EQ(JournalExact("Sleep", "10"), 1u);
    EXPECT_EQ(JournalExact("Sleep", "100"), 0u);
}

// The elapsed time is exact only when the tick does not move during the
// close; such a sample is taken (a close with nothing open takes
// microseconds, so almost every attempt is one).
template <class Check>
void WithFixedElapsed(DWORD dwElapsed, Check check)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        ce::test::ClearEventLogRecords();
        const DWORD dwBefore = GetTickCount();
        g_dwOnTick = dwBefore - dwElapsed;
        HCI_CloseConnection();
        if (GetTickCount() == dwBefore) {
            check();
            return;
        }
    }
    FAIL() << "the tick moved during every close";
}

struct RoundingCase {
    DWORD dwElapsed;
    DWORD dwSeconds;
};

class OnTimeRoundingTest : public HciTest, public ::testing::WithParamInterface<RoundingCase> {};

TEST_P(OnTimeRoundingTest, RoundsToTheNearestSecond)
{
    const RoundingCase& c = GetParam();
    WithFixedElapsed(c.dwElapsed, [&c] {
        EXPECT_EQ(UsageRecordSeconds(), std::vector<DWORD>{c.dwSeconds});
    });
    g_bLowBattery = 1;
    WithFixedElapsed(c.dwElapsed, [&c] {
        EXPECT_TRUE(UsageRecordSeconds().empty());
        EXPECT_EQ(g_wOnTimeSeconds, static_cast<WORD>(c.dwSeconds));
    });
}

INSTANTIATE_TEST_SUITE_P(Elapsed, OnTimeRoundingTest,
                         ::testing::Values(RoundingCase{499, 0}, RoundingCase{500, 1},
                                           RoundingCase{1499, 1}, RoundingCase{1500, 2},
                                           // 65536 s and more keep their low 16 bits
                                           // in the low-battery store
                                           RoundingCase{65536500, 65537}),
                         [](const ::testing::TestParamInfo<RoundingCase>& info) {
                             return "Ms" + std::to_string(info.param.dwElapsed) + "To" +
                                    std::to_string(info.param.dwSeconds) + "s";
                         });

// The wait for the version reply would last for the configured time-out;
// the close must end it at once.
class ConfigurationRunningTest : public HciTest {
protected:
    void SetUp() override
    {
        HciTest::SetUp();
        SetTransportValue(u"DriverTimeout", 600000);
        m_controller->SetHooks(
            [](sim::CommandContext& command) {
                if (command.opcode == 0x1001) {
                    command.handled = true;  // the version query stays unanswered
                }
            },
            nullptr);
    }

    // Sends HCI Reset and reads its Command Complete on a thread of its own,
    // as the stack's reader; returns once the configuration waits.
    std::future<int> StartResetRead()
    {
        std::packaged_task<int()> task([] {
            StackBuffer buffer(260);
            DWORD dwType = 0;
            return HCI_ReadPacket(&dwType, &buffer.desc);
        });
        std::future<int> result = task.get_future();
        m_reader = std::thread(std::move(task));
        EXPECT_EQ(WriteCommand({0x03, 0x0C, 0x00}), 1);
        EXPECT_TRUE(WaitUntil([this] {
            for (const auto& command : m_controller->Commands()) {
                if (command.size() >= 3 && command[1] == 0x01 && command[2] == 0x10) {
                    return true;
                }
            }
            return false;
        }));
        return result;
    }

    void TearDown() override
    {
        if (m_reader.joinable()) {
            CloseAll();
            m_reader.join();
        }
        HciTest::TearDown();
    }

    std::thread m_reader;
};

TEST_F(ConfigurationRunningTest, CloseEndsTheConfigurationAndTheResetIsNotDelivered)
{
    Open();
    std::future<int> result = StartResetRead();

    HCI_CloseConnection();

    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    m_reader.join();
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(Count(" --- StartScript Failed For Reset ---\r\n"), 1u);
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
}

TEST_F(ConfigurationRunningTest, RecoveryDuringTheConfigurationRestartsTheTransport)
{
    // The stack's answer to the service commands: stop closes, start opens.
    // The dispatch thread ends itself right after it has started the
    // recovery; this stack closes once it has.
    m_stack->OnCommand([](DWORD dwCode) {
        if (dwCode == IOCTL_SERVICE_STOP) {
            HANDLE hThread = static_cast<HANDLE>(SHARED_GETP(g_hci.hDispatchThread));
            EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
            HCI_CloseConnection();
        } else if (dwCode == IOCTL_SERVICE_START) {
            HCI_OpenConnection();
        }
    });
    Open();
    std::future<int> result = StartResetRead();

    m_controller->InjectGarbage(0xFF);  // an unrecognised byte starts the recovery

    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    m_reader.join();
    EXPECT_EQ(result.get(), 0);
    const std::vector<DWORD> restart = {IOCTL_SERVICE_STOP, IOCTL_SERVICE_START};
    ASSERT_TRUE(WaitUntil([this, &restart] { return m_stack->Completed() == restart; }));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    EXPECT_EQ(Count(" --- StartScript Failed For Reset ---\r\n"), 1u);
    // The dispatch thread ended itself on the byte: the close asks it for
    // nothing and so does not wait out WriteTimeout.
    EXPECT_EQ(Count("timeout"), 0u);
}

}  // namespace
}  // namespace hci_test
