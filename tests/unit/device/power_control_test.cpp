// HCI_SetPower: the transitions of the device power state, the stack's
// callback and card commands, the battery-low mode with its deferred
// usage-time record, and one power change at a time.
#include <chrono>
#include <future>

#include "ce/host/event_log.h"
#include "device_fixture.h"

namespace device_test {
namespace {

using LineList = std::vector<std::string>;

constexpr DWORD kRefusal = 21;  // ERROR_NOT_READY, as the stack might say

std::string In(DWORD dwFrom, DWORD dwTo)
{
    return " +++ HCI_SetPower (D" + std::to_string(static_cast<int>(dwFrom)) + "->D" +
           std::to_string(static_cast<int>(dwTo)) + ") +++\r\n";
}
const std::string kOut = " --- HCI_SetPower ---\r\n";
const std::string kStopped = "[ZK5590 BT]:Hardware Successfully Stopped\r\n";
const std::string kNotStopped = "[ZK5590 BT]:Hardware Could not be stopped 21 \r\n";
const std::string kStarted = "[ZK5590 BT]: Hardware Successfully Started\r\n";
const std::string kNotStarted = "[ZK5590 BT]: Hardware Could not be Started 21\r\n";

// The first twelve bytes of a usage-time record for these seconds.
Bytes RecordHead(DWORD dwSeconds)
{
    return Concat(Concat({0xE1, 0x00, 0x00, 0x00}, Word(dwSeconds)), {0x01, 0x00, 0x00, 0x00});
}

// The state the transition starts from.
enum class Before {
    kOn,              // D0
    kOff,             // D4 after a switch-off that stopped nothing
    kOffCardStopped,  // D4 after a switch-off that stopped the card
    kLowOff,          // D4 after a battery-low switch-off; the stack closed
    kLowOffUnclosed,  // D4 after a battery-low switch-off the stack refused
};

struct PowerCase {
    const char* name;
    Before before;
    // kLowOff*: the radio's on-time when switched off; -1: no measurement
    long onSeconds;
    DWORD dwRequested;
    bool callback;
    bool batteryLow;      // the battery-low event is signalled
    bool hardwareChange;  // the stack's hardware-change event could be opened
    bool refused;         // the stack refuses the card command
    // after
    DWORD dwState;
    std::vector<std::string> trace;
    LineList lines;
    std::vector<std::string> pauses;
    DWORD dwCardStopped;
    BYTE bLowBattery;
    std::vector<Bytes> records;  // first twelve bytes of each
    bool onTimeRuns;
};

class PowerControlTest : public DeviceTest {
protected:
    // The stack's answer to its card commands: the hardware-change event
    // when it is done, and, if asked, the close a real stack would do.
    void StackAnswers(bool closeOnStop)
    {
        HANDLE hChange = m_hHardwareChange;
        m_stack->OnCommand([hChange, closeOnStop](DWORD dwCode) {
            const bool stop = dwCode == IOCTL_SERVICE_STOP;
            Note(stop ? "stop" : "start");
            if (stop && closeOnStop) {
                HCI_CloseConnection();
            }
            if (stop) {
                SetEvent(hChange);
            }
        });
    }

    void Arrange(const PowerCase& c)
    {
        OpenStackDevice();
        RegisterCallback();
        switch (c.before) {
        case Before::kOn:
            break;
        case Before::kOff:
            SHARED_SET(g_hci.dwPowerState, D4);
            break;
        case Before::kOffCardStopped:
            SHARED_SET(g_hci.dwPowerState, D4);
            SHARED_SET(g_bCardStopped, 1);
            break;
        case Before::kLowOff:
        case Before::kLowOffUnclosed:
            // The switch-off as it happens: the close the stack does keeps
            // the on-time for the switch-on.
            StackAnswers(true);
            g_dwOnTick =
                c.onSeconds < 0 ? 0 : GetTickCount() - static_cast<DWORD>(c.onSeconds) * 1000;
            ASSERT_TRUE(SetEvent(g_hBatteryLowEvent));
            if (c.before == Before::kLowOffUnclosed) {
                ce::test::FailCall("DeviceIoControl", 1, kRefusal);
            }
            HCI_SetPower(&g_hci, D4);
            ASSERT_TRUE(ResetEvent(g_hBatteryLowEvent));
            ASSERT_EQ(g_bLowBattery, 1);
            ce::test::ClearFaults();
            ce::test::ClearEventLogRecords();
            break;
        }
        StackAnswers(false);
        if (!c.callback) {
            HCI_SetCallback(nullptr);
        }
        if (c.batteryLow) {
            ASSERT_TRUE(SetEvent(g_hBatteryLowEvent));
        }
        if (!c.hardwareChange) {
            CloseHandle(static_cast<HANDLE>(SHARED_GETP(g_hHardwareChangeEvent)));
            SHARED_SETP(g_hHardwareChangeEvent, nullptr);
        }
        if (c.refused) {
            ce::test::FailCall("DeviceIoControl", 1, kRefusal);
        }
        ClearTrace();
        m_log->Clear();
        ce::test::StartJournal();
    }

    // The waits on the hardware-change event and the sleeps, in order.
    static std::vector<std::string> Pauses()
    {
        std::vector<std::string> pauses;
        for (const auto& entry : ce::test::Journal()) {
            if (entry.op == "Sleep") {
                pauses.push_back("sleep " + entry.args);
            } else if (entry.op == "WaitForSingleObject" &&
                       entry.args.find("HardwareChange") != std::string::npos) {
                pauses.push_back("wait " + entry.args.substr(entry.args.rfind(' ') + 1));
            }
        }
        return pauses;
    }

    static std::vector<Bytes> Records()
    {
        std::vector<Bytes> heads;
        for (const auto& record : ce::test::EventLogRecords()) {
            EXPECT_EQ(record.wId, USAGE_TIME_EVENT_ID);
            EXPECT_EQ(record.data.size(), sizeof(USAGE_TIME_RECORD));
            // A sound record: the CRC register run over all of it ends here.
            EXPECT_EQ(UsageRecordCrc(record.data.data(), static_cast<DWORD>(record.data.size())),
                      0xFFFFFFFFu);
            heads.emplace_back(record.data.begin(), record.data.begin() + 12);
        }
        return heads;
    }
};


class PowerTransitionTest : public PowerControlTest,
                            public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTransitionTest, ChangesWhatTheTableSays)
{
    const PowerCase& c = GetParam();
    Arrange(c);
    if (HasFatalFailure()) {
        return;
    }
    const DWORD dwFrom = SHARED_GET(g_hci.dwPowerState);

    EXPECT_EQ(HCI_SetPower(&g_hci, c.dwRequested), TRUE);

    EXPECT_EQ(SHARED_GET(g_hci.dwPowerState), c.dwState);
    EXPECT_EQ(Trace(), c.trace);
    LineList lines = {In(dwFrom, c.dwRequested)};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back(kOut);
    EXPECT_EQ(Lines(), lines);
    EXPECT_EQ(Pauses(), c.pauses);
    EXPECT_EQ(SHARED_GET(g_bCardStopped), c.dwCardStopped);
    EXPECT_EQ(g_bLowBattery, c.bLowBattery);
    EXPECT_EQ(Records(), c.records);
    EXPECT_EQ(SHARED_GET(g_dwOnTick) != 0, c.onTimeRuns);
    // A stop names the stack's card: "card" and its terminator, 10 bytes.
    for (const auto& entry : ce::test::Journal("DeviceIoControl")) {
        EXPECT_NE(entry.args.find(" in=63006100720064000000 out=0"), std::string::npos)
            << entry.args;
    }
}

const std::vector<std::string> kStopTrace = {"callback 1", "stop"};
const std::vector<std::string> kStartTrace = {"start", "callback 0"};

// name, before, on-time, requested, callback, battery low, hardware-change
// event, refused; state, trace, lines between the two, pauses, card
// stopped, battery-low mode, records, on-time running.
INSTANTIATE_TEST_SUITE_P(
    Transitions, PowerTransitionTest,
    ::testing::Values(
        PowerCase{"Off", Before::kOn, -1, D4, true, false, true, false,
                  D4, kStopTrace, {kStopped}, {"wait 800"}, 1, 0, {}, false},
        PowerCase{"OffWithoutHardwareChangeEvent", Before::kOn, -1, D4, true, false, false, false,
                  D4, kStopTrace, {kStopped}, {"sleep 100"}, 1, 0, {}, false},
        PowerCase{"OffOnLowBattery", Before::kOn, -1, D4, true, true, true, false,
                  D4, kStopTrace, {}, {"wait 300"}, 1, 1, {}, false},
        PowerCase{"OffOnLowBatteryWithoutHardwareChangeEvent", Before::kOn, -1, D4, true, true,
                  false, false, D4, kStopTrace, {}, {"sleep 30"}, 1, 1, {}, false},
        PowerCase{"OffWithoutCallback", Before::kOn, -1, D4, false, false, true, false,
                  D4, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"OffWithoutCallbackOnLowBattery", Before::kOn, -1, D4, false, true, true, false,
                  D4, {}, {}, {}, 0, 1, {}, false},
        // The callback has heard of the switch-off; the state stays D4.
        PowerCase{"OffRefused", Before::kOn, -1, D4, true, false, true, true,
                  D4, {"callback 1"}, {kNotStopped}, {}, 0, 0, {}, false},
        PowerCase{"On", Before::kOffCardStopped, -1, D0, true, false, true, false,
                  D0, kStartTrace, {kStarted}, {}, 0, 0, {}, false},
        PowerCase{"OnAsD1", Before::kOffCardStopped, -1, D1, true, false, true, false,
                  D0, kStartTrace, {kStarted}, {}, 0, 0, {}, false},
        PowerCase{"OnAsD2", Before::kOffCardStopped, -1, D2, true, false, true, false,
                  D0, kStartTrace, {kStarted}, {}, 0, 0, {}, false},
        PowerCase{"OnWithoutCallback", Before::kOffCardStopped, -1, D0, false, false, true, false,
                  D0, {"start"}, {kStarted}, {}, 0, 0, {}, false},
        PowerCase{"OnAfterNothingWasStopped", Before::kOff, -1, D0, true, false, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        // The card stays marked stopped: the next switch-on tries again.
        PowerCase{"OnRefused", Before::kOffCardStopped, -1, D0, true, false, true, true,
                  D0, {}, {kNotStarted}, {}, 1, 0, {}, false},
        PowerCase{"OnWritesTheDeferredRecord", Before::kLowOff, 60, D0, true, false, true, false,
                  D0, kStartTrace, {kStarted}, {}, 0, 0,
                  {{0xE1, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
                  false},
        // Kept in 16 bits: 65596 seconds come out as 60.
        PowerCase{"DeferredRecordWrapsAt16Bits", Before::kLowOff, 65596, D0, true, false, true,
                  false, D0, kStartTrace, {kStarted}, {}, 0, 0, {RecordHead(60)}, false},
        PowerCase{"DeferredRecordWithoutOnTime", Before::kLowOff, -1, D0, true, false, true, false,
                  D0, kStartTrace, {kStarted}, {}, 0, 0, {}, false},
        // Nothing closed since the switch-off: the kept seconds are not
        // this on-time's, and the measurement goes on to the next close.
        PowerCase{"NoDeferredRecordWithoutAClose", Before::kLowOffUnclosed, 60, D0, true, false,
                  true, false, D0, {}, {}, {}, 0, 0, {}, true},
        PowerCase{"D0ToD0", Before::kOn, -1, D0, true, true, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"D0ToD1", Before::kOn, -1, D1, true, true, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"D0ToD2", Before::kOn, -1, D2, true, true, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"D0ToD3", Before::kOn, -1, D3, true, true, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"D0ToD5", Before::kOn, -1, 5, true, true, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"D0ToAllOnes", Before::kOn, -1, 0xFFFFFFFFu, true, true, true, false,
                  D0, {}, {}, {}, 0, 0, {}, false},
        PowerCase{"D4ToD3", Before::kOffCardStopped, -1, D3, true, false, true, false,
                  D4, {}, {}, {}, 1, 0, {}, false},
        PowerCase{"D4ToD4", Before::kOffCardStopped, -1, D4, true, false, true, false,
                  D4, {}, {}, {}, 1, 0, {}, false},
        PowerCase{"D4ToD5", Before::kOffCardStopped, -1, 5, true, false, true, false,
                  D4, {}, {}, {}, 1, 0, {}, false},
        // The battery-low mode and its kept seconds wait for a switch-on.
        PowerCase{"D4ToD4OnLowBattery", Before::kLowOff, 60, D4, true, false, true, false,
                  D4, {}, {}, {}, 1, 1, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// After a refused start the card stays marked stopped, so the switch-on
// after the next switch-off starts it, even when that switch-off stopped
// nothing itself.
TEST_F(PowerControlTest, RefusedStartIsTriedAgainByTheNextSwitchOn)
{
    OpenStackDevice();
    StackAnswers(false);
    RegisterCallback();
    HCI_SetPower(&g_hci, D4);
    ce::test::FailCall("DeviceIoControl", 1, kRefusal);
    HCI_SetPower(&g_hci, D0);
    ASSERT_EQ(SHARED_GET(g_bCardStopped), 1u);
    HCI_SetCallback(nullptr);
    HCI_SetPower(&g_hci, D4);
    RegisterCallback();
    m_log->Clear();

    HCI_SetPower(&g_hci, D0);

    EXPECT_EQ(Trace(), (std::vector<std::string>{"callback 1", "stop", "start", "callback 0"}));
    EXPECT_EQ(Lines(), (LineList{In(D4, D0), kStarted, kOut}));
    EXPECT_EQ(SHARED_GET(g_bCardStopped), 0u);
    EXPECT_EQ(SHARED_GET(g_hci.dwPowerState), static_cast<DWORD>(D0));
}

// The whole round with a stack that closes the transport on the stop and
// opens it again on the start: outside the battery-low mode the close
// writes the record, in it the switch-on does, once either way.
class PowerRoundTest : public PowerControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerRoundTest, TheStackClosesAndReopensTheTransport)
{
    const bool batteryLow = GetParam();
    Open();  // opens BTD0: and the hardware-change event as well
    RegisterCallback();
    HANDLE hChange = m_hHardwareChange;
    m_stack->OnCommand([hChange](DWORD dwCode) {
        if (dwCode == IOCTL_SERVICE_STOP) {
            HCI_CloseConnection();
            SetEvent(hChange);
        } else {
            EXPECT_EQ(HCI_OpenConnection(), 1);
        }
    });
    if (batteryLow) {
        ASSERT_TRUE(SetEvent(g_hBatteryLowEvent));
    }
    g_dwOnTick = GetTickCount() - 90000;

    HCI_SetPower(&g_hci, D4);

    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(g_bLowBattery, batteryLow ? 1 : 0);
    EXPECT_EQ(Records(), batteryLow ? std::vector<Bytes>{} : std::vector<Bytes>{RecordHead(90)});
    ce::test::ClearEventLogRecords();
    if (batteryLow) {
        ASSERT_TRUE(ResetEvent(g_hBatteryLowEvent));
    }

    HCI_SetPower(&g_hci, D0);

    EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    EXPECT_EQ(g_bLowBattery, 0);
    EXPECT_EQ(Records(), batteryLow ? std::vector<Bytes>{RecordHead(90)} : std::vector<Bytes>{});
    // The reopened connection measures the new on-time.
    EXPECT_NE(SHARED_GET(g_dwOnTick), 0u);
    EXPECT_EQ(WriteCommand({0x09, 0x10, 0x00}), 1);
}

INSTANTIATE_TEST_SUITE_P(BatteryLow, PowerRoundTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Low" : "Normal"; });

// Power changes take turns: a switch-on asked for while a switch-off waits
// for the stack must see that switch-off's end, card stopped, and start
// the card again; run into the middle of it, it would find the card not
// yet stopped, start nothing and leave the card stopped behind it.
TEST_F(PowerControlTest, ASwitchOnWaitsForTheSwitchOffInProgress)
{
    OpenStackDevice();
    RegisterCallback();
    std::future<void> switchOn;
    HANDLE hChange = m_hHardwareChange;
    m_stack->OnCommand([&switchOn, hChange](DWORD dwCode) {
        Note(dwCode == IOCTL_SERVICE_STOP ? "stop" : "start");
        if (dwCode == IOCTL_SERVICE_STOP) {
            switchOn = std::async(std::launch::async, [] { HCI_SetPower(&g_hci, D0); });
            // It cannot finish while this switch-off holds the turn; a
            // switch-on that could would be done well within this time.
            EXPECT_EQ(switchOn.wait_for(std::chrono::milliseconds(300)),
                      std::future_status::timeout);
            SetEvent(hChange);
        }
    });

    HCI_SetPower(&g_hci, D4);
    ASSERT_TRUE(switchOn.valid());
    ASSERT_EQ(switchOn.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    EXPECT_EQ(Trace(), (std::vector<std::string>{"callback 1", "stop", "start", "callback 0"}));
    EXPECT_EQ(SHARED_GET(g_hci.dwPowerState), static_cast<DWORD>(D0));
    EXPECT_EQ(SHARED_GET(g_bCardStopped), 0u);
}

}  // namespace
}  // namespace device_test
