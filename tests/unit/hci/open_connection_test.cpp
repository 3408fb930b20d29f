// HCI_OpenConnection: the compatibility test, the settings, the port and the
// thread, the failure path through the close, and the stack's device.
#include <cstdio>

#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/event_log.h"
#include "frame/lifecycle.h"
#include "hci_fixture.h"

namespace hci_test {
namespace {

using LineList = std::vector<std::string>;

// Log lines are compared whole, so the odd spacing, the space before some line ends and the CRLF
// are part of what is expected.
const std::string kOpenIn = " +++ HCI_OpenConnection +++\r\n";
const std::string kVersion = " +++ Driver version BT_M4420_6 +++ \r\n";
const std::string kOpenOut = " --- HCI_OpenConnection ---\r\n";
const std::string kCloseIn = " +++ HCI_CloseConnection +++\r\n";
const std::string kCloseOut = " --- HCI_CloseConnection ---\r\n";
const std::string kFailed = "[ZK5590 BT]:HCI_OpenConnection Failed!!\r\n";

class OpenConnectionTest : public HciTest {};

TEST_F(OpenConnectionTest, FailedModelQueryReturnsAtOnceWithItsLineOnly)
{
    // The failure hits the first platform query of the open, before the revision, the settings or
    // the port are touched.
    ce::test::FailOemQuery(IOCTL_HAL_QUERY_MODEL, 1, ERROR_NOT_SUPPORTED);

    EXPECT_EQ(HCI_OpenConnection(), 0);

    // The list is complete: with neither the close's lines nor kOpenOut in it, the open must have
    // returned directly instead of going through its failure path.
    EXPECT_EQ(Lines(), (LineList{kOpenIn, kVersion,
                              "********** BT_ZK5590: Model Num Query Failed!! ********** \r\n"}));
    EXPECT_EQ(g_dwOnTick, 0u);
    EXPECT_EQ(SHARED_GETP(g_hci.hUart), nullptr);
}

// One device identity and what the open makes of it. The refusal is a whole log line, because the
// refused cases compare the complete log.
struct CompatibilityCase {
    const char* name;
    const char* model;
    bool hasRevision;
    DWORD dwRevision;
    int result;
    const char* refusal;   // line after the opening ones, or null
    bool revisionQueried;  // only model "4420" asks for the revision
};

class CompatibilityTest : public HciTest,
                          public ::testing::WithParamInterface<CompatibilityCase> {};

TEST_P(CompatibilityTest, AdmitsOnlyCompatibleHardware)
{
    const CompatibilityCase& c = GetParam();
    SetModel(c.model, c.dwRevision);
    // SetModel is given a revision in each case, so the value is removed after it. In the other
    // order the case would test a stored revision of 0 instead of a missing one.
    if (!c.hasRevision) {
        ce::DeleteRegValue(HKEY_LOCAL_MACHINE, ce::kOemKeyPath, ce::kOemRevisionValue);
    }
    ce::test::StartJournal();

    EXPECT_EQ(HCI_OpenConnection(), c.result);

    // Both queries as the platform expects them: no input, a 4-byte output.
    EXPECT_GT(JournalCount("KernelIoControl", "0x01012404 0 4"), 0u);
    // Comparing the two truth values checks both directions: "4420" must ask for the revision and
    // another model must not, even when a revision is stored.
    EXPECT_EQ(JournalCount("KernelIoControl", "0x010120D4 0 4") > 0, c.revisionQueried);
    if (c.refusal != nullptr) {
        // A refusal returns directly: no clean-up, no closing line, no on-time.
        EXPECT_EQ(Lines(), (LineList{kOpenIn, kVersion, c.refusal}));
        EXPECT_EQ(g_dwOnTick, 0u);
    } else {
        // The refusal lines in the table share this text, so a count of zero rules all of them out
        // for an accepted device.
        EXPECT_EQ(Count("BT_ZK5590"), 0u);
        EXPECT_EQ(SHARED_GET(g_hci.opened), 1u);
    }
}

// Revisions 0 and 1 are refused and 2 is the lowest accepted. "0244" is "4420" backwards: a check
// that packed the characters in the wrong order would take it for "4420", ask for the revision
// that is missing here, and refuse it.
INSTANTIATE_TEST_SUITE_P(
    Models, CompatibilityTest,
    ::testing::Values(
        CompatibilityCase{"Rev1Refused", "4420", true, 1, 0,
                          "********** BT_ZK5590: Needs to be at least DVT2 HW!! ********** \r\n", true},
        CompatibilityCase{"Rev0Refused", "4420", true, 0, 0,
                          "********** BT_ZK5590: Needs to be at least DVT2 HW!! ********** \r\n", true},
        CompatibilityCase{"Rev2Accepted", "4420", true, 2, 1, nullptr, true},
        // The comparison is unsigned: a huge revision is no negative one.
        CompatibilityCase{"RevMaxAccepted", "4420", true, 0xFFFFFFFFu, 1, nullptr, true},
        CompatibilityCase{"NoRevision", "4420", false, 0, 0,
                          "********** BT_ZK5590: HW Rev Query Failed!! ********** \r\n", true},
        CompatibilityCase{"OtherModelSkipsRevision", "5590", true, 1, 1, nullptr, false},
        CompatibilityCase{"ReversedCharacters", "0244", false, 0, 1, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenConnectionTest, ModelCodeIsStoredAsPackedCharacters)
{
    SetModel("5590", 1);
    Open();
    // The first character sits in the lowest byte: '5' is 0x35, '5' 0x35, '9' 0x39 and '0' 0x30,
    // which reads 0x30393535 from the top byte down.
    EXPECT_EQ(g_dwModelNumber, 0x30393535u);
}

TEST_F(OpenConnectionTest, FailedSettingsReadGoesThroughTheCloseAndStartsTheOnTime)
{
    // The model and revision stay in place, so the compatibility test still passes and the
    // settings read is the first step to fail.
    ASSERT_TRUE(ce::DeleteRegKey(HKEY_LOCAL_MACHINE,
                                 u"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1"));

    EXPECT_EQ(HCI_OpenConnection(), 0);

    // The close's two lines stand between the failure and kOpenOut: the open calls the close
    // itself before it returns.
    EXPECT_EQ(LinesFrom("Failed read HCI registry parameters"),
              (LineList{"ERROR: HCI_OpenConnection: Failed read HCI registry parameters\r\n",
                     kFailed, kCloseIn, kCloseOut, kOpenOut}));
    EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_CLOSED));
    // Unlike a refusal, this failure comes after the on-time tick was taken. The close that
    // follows must still write no event log record for it.
    EXPECT_NE(g_dwOnTick, 0u);
    EXPECT_TRUE(ce::test::EventLogRecords().empty());
}

TEST_F(OpenConnectionTest, ConfiguresPortAndDispatchThreadFromTheSettings)
{
    // Both values come back below, the rate in SetCommState and the DCB, the priority in the
    // journal and on the thread, which ties those steps to the registry.
    SetTransportValue(u"BaudInit", 921600);
    SetTransportValue(u"Priority256", 77);
    ce::test::StartJournal();

    Open();

    EXPECT_EQ(JournalCount("CreateFileW", "COM2:"), 1u);
    EXPECT_EQ(JournalCount("PurgeComm", "0x0000000F"), 1u);
    EXPECT_EQ(JournalCount("SetCommState", "921600 0x00006015"), 1u);
    EXPECT_EQ(JournalCount("SetCommTimeouts", "4294967295 4294967295 0 1 100"), 1u);
    // These are the three hand-off events, hReadBufferEvent, hReadPacketEvent and
    // hRequestDoneEvent.
    EXPECT_EQ(JournalCount("CreateEventW", "- manual=0"), 3u);
    // JournalCount looks for contained text, so the leading space keeps a longer number that ends
    // in 77 from matching.
    EXPECT_EQ(JournalCount("CeSetThreadPriority", " 77"), 1u);
    EXPECT_EQ(CeGetThreadPriority(ThreadHandle()), 77);
    EXPECT_EQ(ce::GpioLevel(139), 1);  // out of reset

    // The journal check above covers just the rate and one flags word; the other fields are read
    // back from the open port.
    DCB dcb = {};
    ASSERT_TRUE(GetCommState(UartHandle(), &dcb));
    EXPECT_EQ(dcb.BaudRate, 921600u);
    EXPECT_EQ(dcb.XonLim, 3000);
    EXPECT_EQ(dcb.XoffLim, 9000);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(SHARED_GET(g_hci.dwSleepState), static_cast<DWORD>(SLEEP_STATE_AWAKE));
}

// One step of the open made to fail, and the traces its clean-up must leave.
struct StepFailure {
    const char* name;
    const char* op;   // FailCall operation, or null for the GPIO driver's open
    // Which call of op fails, counted from 1. The GPIO case has no op and does not use it.
    unsigned nth;
    const char* line;  // its failure line, without the error text
    bool holdsReset;   // the GPIO interface was open: the close holds the line low
};

class OpenStepFailureTest : public HciTest, public ::testing::WithParamInterface<StepFailure> {};

// Every failure after the compatibility test ends in the close, releases
// what was created, and leaves nothing that keeps the next open from
// succeeding (the port is opened exclusively).
TEST_P(OpenStepFailureTest, CleansUpThroughTheCloseAndTheNextOpenSucceeds)
{
    const StepFailure& f = GetParam();
    CreateScanEvent();  // so that the hand-off events are the open's first CreateEventW calls
    constexpr DWORD kError = ERROR_GEN_FAILURE;
    // The GPIO driver's open is not failed through FailCall but through the simulated line's own
    // faults.
    if (f.op != nullptr) {
        ce::test::FailCall(f.op, f.nth, kError);
    } else {
        ce::test::GpioFaults faults;
        faults.openError = kError;
        ce::test::SetGpioFaults(faults);
    }

    EXPECT_EQ(HCI_OpenConnection(), 0);

    // ERROR_GEN_FAILURE is 31, so the text added to the line is " (GetLastError() = 0x0000001f)"
    // and the line end.
    char szExpected[200];
    std::snprintf(szExpected, sizeof(szExpected), "%s (GetLastError() = 0x%08x)\r\n", f.line,
                  static_cast<unsigned>(kError));
    // LinesFrom finds the line by its text without the error code; the comparison then checks it
    // with the code. Any further complaint from the clean-up would make the list longer and fail
    // the test.
    EXPECT_EQ(LinesFrom(f.line), (LineList{szExpected, kFailed, kCloseIn, kCloseOut, kOpenOut}));
    EXPECT_EQ(SHARED_GET(g_hci.opened), 0u);
    EXPECT_EQ(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_CLOSED));
    // The fields must be null whichever step failed, including those the open had not reached yet:
    // with "Port" no event or thread was ever created.
    EXPECT_EQ(SHARED_GETP(g_hci.hUart), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.pGpio), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hDispatchThread), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hReadBufferEvent), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hReadPacketEvent), nullptr);
    EXPECT_EQ(SHARED_GETP(g_hci.hRequestDoneEvent), nullptr);
    if (f.holdsReset) {
        EXPECT_EQ(ce::GpioLevel(139), 0);
    }

    // The two kinds of fault are set separately and so are cleared separately; a GPIO open error
    // left in place would fail the next open as well.
    ce::test::ClearFaults();
    ce::test::SetGpioFaults({});
    Open();
}

// The cases follow the order of the steps. From "Purge" on the GPIO interface is open, hence
// holdsReset. "ThirdEvent" fails with two events already created, which the close has to release.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenStepFailureTest,
    ::testing::Values(
        StepFailure{"Port", "CreateFileW", 1,
                    "ERROR: HCI_OpenConnection: Failed open UART HCI interface", false},
        StepFailure{"Gpio", nullptr, 0,
                    "ERROR: HCI_OpenConnection: Failed open GPIO interface", false},
        StepFailure{"Purge", "PurgeComm", 1,
                    "ERROR: HCI_OpenConnection: PurgeComm failed on HCI UART", true},
        StepFailure{"CommState", "SetCommState", 1,
                    "ERROR: HCI_OpenConnection: SetCommState failed on HCI UART", true},
        StepFailure{"Timeouts", "SetCommTimeouts", 1,
                    "ERROR: HCI_OpenConnection: SetCommTimeouts failed on HCI UART", true},
        StepFailure{"FirstEvent", "CreateEventW", 1,
                    "ERROR: HCI_OpenConnection: CreateEvent failed", true},
        StepFailure{"ThirdEvent", "CreateEventW", 3,
                    "ERROR: HCI_OpenConnection: CreateEvent failed", true},
        StepFailure{"Thread", "CreateThread", 1,
                    "ERROR: HCI_OpenConnection: CreateThread failed", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed open in test mode still releases everything: kept open, the
// exclusive port would make every later open fail.
TEST_F(OpenConnectionTest, FailedOpenInTestModeReleasesThePort)
{
    SHARED_SET(g_bTestMode, 1);
    ce::test::FailCall("SetCommState", 1, ERROR_GEN_FAILURE);

    EXPECT_EQ(HCI_OpenConnection(), 0);

    // The close logs this when it keeps a connection for test mode; here it must not take that
    // path.
    EXPECT_EQ(Count("Test Mode Active"), 0u);
    EXPECT_EQ(SHARED_GETP(g_hci.hUart), nullptr);
    // Test mode is still on, and the injected failure was for the first SetCommState alone.
    Open();
}

TEST_F(OpenConnectionTest, MissingStackDeviceIsToleratedAndTriedAgainNextOpen)
{
    ce::UnregisterDevice("BTD0:");
    ce::test::StartJournal();

    Open();
    EXPECT_EQ(Count("BT DEVICE WAS NOT OPENED!!!!!\r\n"), 1u);
    // The failed handle is what the next open finds, and it tries the device again. The
    // hardware-change event is opened even without the device.
    EXPECT_EQ(g_hBtd, INVALID_HANDLE_VALUE);
    EXPECT_NE(g_hHardwareChangeEvent, nullptr);
    HCI_CloseConnection();

    ASSERT_TRUE(ce::RegisterDevice("BTD0:", m_stack));
    // The log is cleared so that the first open's complaint is not counted again. The journal runs
    // on, so the counts at the end cover all three opens.
    m_log->Clear();
    Open();
    EXPECT_EQ(Count("BT DEVICE WAS NOT OPENED"), 0u);
    EXPECT_NE(g_hBtd, INVALID_HANDLE_VALUE);
    HCI_CloseConnection();

    Open();  // opened once, kept for the library's lifetime
    // One failed attempt and one successful one; the third open adds none.
    EXPECT_EQ(JournalCount("CreateFileW", "BTD0:"), 2u);
    EXPECT_EQ(JournalCount("OpenEventW", "system/events/bluetooth/HardwareChange"), 2u);
    // The repeated attempt released the event handle of the first one.
    EXPECT_EQ(JournalCount("CloseHandle", "system/events/bluetooth/HardwareChange"), 1u);
}

// The state of the scan event before an open, and whether it must still be signalled afterwards.
struct StaleScanCase {
    const char* name;
    bool signalled;
    DWORD dwData;
    bool signalledAfter;
};

class StaleScanTest : public HciTest, public ::testing::WithParamInterface<StaleScanCase> {};

// The open resets the event when it is signalled and its data is 1. Signalled with other data, 7
// or 0, it must stay as it is.
TEST_P(StaleScanTest, OnlyTheDriversOwnMarkIsWithdrawn)
{
    const StaleScanCase& c = GetParam();
    CreateScanEvent();
    SetEventData(ScanEvent(), c.dwData);
    if (c.signalled) {
        SetEvent(ScanEvent());
    }

    Open();

    // A time-out of 0 makes the wait a mere look at the state.
    EXPECT_EQ(WaitForSingleObject(ScanEvent(), 0) == WAIT_OBJECT_0, c.signalledAfter);
    if (c.signalledAfter) {
        ResetEvent(ScanEvent());  // the other party's business, not the timers'
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, StaleScanTest,
                         ::testing::Values(StaleScanCase{"OwnMark", true, 1, false},
                                           StaleScanCase{"OtherParty", true, 7, true},
                                           StaleScanCase{"OtherPartyDataZero", true, 0, true},
                                           StaleScanCase{"ClearWithOwnData", false, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenConnectionTest, ScanEventIsCreatedOnceAndRetriedWhenCreationFails)
{
    // No scan event exists yet, so the first CreateEventW of this open is the one for it. The open
    // succeeds all the same.
    ce::test::FailCall("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
    Open();
    EXPECT_EQ(Count("HCI_OpenConnection: Failed to create Scan In Progress event\r\n"), 1u);
    // The handle stays null after the failure, which is what lets the next open try again.
    EXPECT_EQ(ScanEvent(), nullptr);
    HCI_CloseConnection();

    Open();
    ASSERT_NE(ScanEvent(), nullptr);
    // OpenEventW creates nothing, so a handle here shows that the event exists under its public
    // name. Closing it gives up the test's own handle and leaves the driver's alone.
    HANDLE hNamed = OpenEventW(EVENT_ALL_ACCESS, FALSE, SCAN_EVENT_NAME);
    EXPECT_NE(hNamed, nullptr);
    CloseHandle(hNamed);
    HANDLE hFirst = ScanEvent();
    HCI_CloseConnection();
    Open();
    // The close keeps the scan event, and a later open goes on with the same handle.
    EXPECT_EQ(ScanEvent(), hFirst);
}

TEST_F(OpenConnectionTest, SecondOpenLeavesTheOpenConnectionAlone)
{
    Open();
    HANDLE hUart = UartHandle();
    HANDLE hThread = ThreadHandle();
    // Set by hand as a marker: a second open that initialised the connection's state afresh would
    // wipe it out.
    SHARED_SET(g_hci.fRecovering, 1);
    ce::test::StartJournal();
    m_log->Clear();

    EXPECT_EQ(HCI_OpenConnection(), 1);

    EXPECT_EQ(Lines(), (LineList{kOpenIn, kVersion, "HCI_OpenConnection: Connection already open\r\n",
                              kOpenOut}));
    EXPECT_EQ(UartHandle(), hUart);
    EXPECT_EQ(ThreadHandle(), hThread);
    EXPECT_EQ(SHARED_GET(g_hci.fRecovering), 1u);
    // KernelIoControl is in the list because an open connection must be noticed before the
    // compatibility queries, not just before the port is opened.
    for (const char* op : {"CreateFileW", "CreateThread", "CreateEventW", "KernelIoControl",
                           "PurgeComm", "SetCommState", "gpio.line"}) {
        EXPECT_EQ(JournalCount(op), 0u) << op;
    }
    // The marker is taken back before the traffic, since no recovery is running that would clear
    // it.
    SHARED_SET(g_hci.fRecovering, 0);

    // The connection still carries traffic.
    ASSERT_EQ(WriteCommand({0x09, 0x10, 0x00}), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0;
    EXPECT_EQ(Read(buffer, &dwType), 1);
    // Type 4 is an HCI event, the controller's answer to the command just written.
    EXPECT_EQ(dwType, 4u);
}

}  // namespace
}  // namespace hci_test
