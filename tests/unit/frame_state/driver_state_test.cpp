// The module globals' initial values and DllMain's attach and detach.
#include <gtest/gtest.h>

#include <cstring>

#include "ce/host.h"
#include "ce/host/testing.h"
#include "frame/hci_context.h"

namespace {

// Calls DllMain directly and judges it by the module's global handles, the debug lines it writes
// and the platform calls in the journal. One test looks at the globals before any attach, and the
// fixture's tests then cover attach, a failed attach, detach and the thread notifications. The
// globals outlive each test, so a test that changes them must put them back. The two texts here
// are compared whole, including the leading blank and the line end.
const std::string kCreated = " QZV4871: CREATED LOW MAIN EVENT\r\n";
const std::string kFailed = " QZV4871: FAILED TO CREATE LOW MAIN EVENT\r\n";
// Not a real module; DllMain only has to pass it on, and the journal shows it again as 0x5000.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x5000);

// Must run before any test attaches: in a run of the whole executable it
// comes first, and ctest runs each test in a process of its own.
TEST(DriverStateInitialTest, GlobalsStartAtTheirInitialValues)
{
    // These two start as INVALID_HANDLE_VALUE while the event handles below start as null, so code
    // that tests for "not open" must know which kind it has.
    EXPECT_EQ(g_hHardwareChangeEvent, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_hBtd, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_hBatteryLowEvent, nullptr);
    EXPECT_EQ(g_hScanEvent, nullptr);
    EXPECT_EQ(g_bLowBattery, 0);
    EXPECT_EQ(g_wOnTimeSeconds, 0);
    EXPECT_EQ(g_dwRecoverCount, 0u);
    EXPECT_EQ(g_bCardStopped, 0u);
    EXPECT_EQ(g_dwModelNumber, 0u);
    EXPECT_EQ(g_dwOnTick, 0u);
    EXPECT_EQ(g_bTestMode, 0u);
    EXPECT_EQ(g_szBdAddr[0], 0);
    static const BYTE kZeros[sizeof g_WriteBuffer] = {};
    EXPECT_EQ(std::memcmp(g_WriteBuffer, kZeros, sizeof g_WriteBuffer), 0);
    static const HCI_CONTEXT kZeroContext = {};
    // Comparing the whole block at once also catches a non-zero initial value in a field that has
    // no check of its own.
    EXPECT_EQ(std::memcmp(&g_hci, &kZeroContext, sizeof g_hci), 0);
}

class DllMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::test::ResetPlatform();
        // Tests that look at debug lines install a DebugCapture of their own.
        ce::SetDebugSinkNone();
    }
    void TearDown() override
    {
        // Leave the module as loaded-and-unloaded for the next test.
        DllMain(kModule, DLL_PROCESS_DETACH, nullptr);
        // The detach comes before the platform reset, while the handle it closes still exists.
        g_hBatteryLowEvent = NULL;
        ce::test::ResetPlatform();
    }
    static std::vector<std::string> Ops(const std::vector<ce::test::JournalEntry>& journal)
    {
        std::vector<std::string> ops;
        for (const auto& entry : journal) {
            // Operation and arguments are joined into one string, so a single comparison covers
            // the calls, their arguments and their order.
            ops.push_back(entry.op + " " + entry.args);
        }
        return ops;
    }
};

TEST_F(DllMainTest, AttachCreatesTheBatteryLowEventUnsignalled)
{
    ce::DebugCapture capture;
    ce::test::StartJournal();
    EXPECT_TRUE(DllMain(kModule, DLL_PROCESS_ATTACH, nullptr));
    ASSERT_NE(g_hBatteryLowEvent, nullptr);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{kCreated});
    EXPECT_EQ(Ops(ce::test::Journal()),
              (std::vector<std::string>{"CreateEventW QvxBatteryLowMain manual=1",
                                        "DisableThreadLibraryCalls 0x5000"}));
    // A timeout of 0 only polls the event, so the test never blocks.
    EXPECT_EQ(WaitForSingleObject(g_hBatteryLowEvent, 0), WAIT_TIMEOUT);
    // Shared by name with the component that signals it.
    HANDLE hOther = OpenEventW(EVENT_ALL_ACCESS, FALSE, BATTERY_LOW_EVENT_NAME);
    ASSERT_NE(hOther, nullptr);
    ASSERT_TRUE(SetEvent(hOther));
    // Waiting twice tells the reset modes apart: an auto-reset event would be consumed by the
    // first wait and the second would time out.
    EXPECT_EQ(WaitForSingleObject(g_hBatteryLowEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(g_hBatteryLowEvent, 0), WAIT_OBJECT_0);  // manual reset
    CloseHandle(hOther);
}

TEST_F(DllMainTest, AttachSucceedsWhenTheEventCannotBeCreated)
{
    ce::DebugCapture capture;
    ce::test::FailCall("CreateEventW", 1, ERROR_OUTOFMEMORY);
    ce::test::StartJournal();
    // Attach reports success even without the event, because returning FALSE would make loading
    // the library fail.
    EXPECT_TRUE(DllMain(kModule, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_hBatteryLowEvent, nullptr);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{kFailed});
    // Thread notifications are turned off all the same.
    EXPECT_EQ(ce::test::Journal("DisableThreadLibraryCalls").size(), 1u);

    // Unloading then closes nothing.
    ce::test::StartJournal();
    EXPECT_TRUE(DllMain(kModule, DLL_PROCESS_DETACH, nullptr));
    // The null handle left by the failed creation must not be passed to CloseHandle.
    EXPECT_TRUE(ce::test::Journal("CloseHandle").empty());
    EXPECT_EQ(g_hBatteryLowEvent, nullptr);
}

TEST_F(DllMainTest, AttachLeavesAnExistingSignalledEventSignalled)
{
    // Created signalled before the attach. CreateEventW on an existing name opens that event and
    // ignores the requested initial state, so asking for an unsignalled one must not clear it.
    HANDLE hOwner = CreateEventW(NULL, TRUE, TRUE, BATTERY_LOW_EVENT_NAME);
    ASSERT_NE(hOwner, nullptr);
    ce::DebugCapture capture;
    ce::test::StartJournal();
    EXPECT_TRUE(DllMain(kModule, DLL_PROCESS_ATTACH, nullptr));
    ASSERT_NE(g_hBatteryLowEvent, nullptr);
    EXPECT_TRUE(capture.Contains(kCreated));
    EXPECT_EQ(WaitForSingleObject(g_hBatteryLowEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hOwner, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ce::test::Journal("EventModify").empty());  // neither set nor reset
    CloseHandle(hOwner);
}

TEST_F(DllMainTest, DetachWithoutAnOpenClosesOnlyTheBatteryLowEvent)
{
    ASSERT_TRUE(DllMain(kModule, DLL_PROCESS_ATTACH, nullptr));
    // Detach sets the global to null, so a copy is needed to show afterwards that the handle
    // itself is dead.
    HANDLE hEvent = g_hBatteryLowEvent;
    ASSERT_NE(hEvent, nullptr);
    ce::test::StartJournal();
    EXPECT_TRUE(DllMain(kModule, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(Ops(ce::test::Journal()),
              std::vector<std::string>{"CloseHandle QvxBatteryLowMain"});
    // Both handles still hold their initial value, and the journal above shows that detach skips
    // it instead of closing it.
    EXPECT_EQ(g_hBtd, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_hHardwareChangeEvent, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_hBatteryLowEvent, nullptr);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_FAILED);  // really closed
    // The name is gone with its last handle.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, BATTERY_LOW_EVENT_NAME), nullptr);
}

TEST_F(DllMainTest, DetachClosesTheModuleHandlesInOrder)
{
    ASSERT_TRUE(DllMain(kModule, DLL_PROCESS_ATTACH, nullptr));
    // Any closable object will do here; its name is what identifies the handle in the journal.
    g_hBtd = CreateEventW(NULL, TRUE, FALSE, u"StandInBtd");
    g_hHardwareChangeEvent = CreateEventW(NULL, TRUE, FALSE, HARDWARE_CHANGE_EVENT_NAME);
    ce::test::StartJournal();
    EXPECT_TRUE(DllMain(kModule, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(Ops(ce::test::Journal()),
              (std::vector<std::string>{"CloseHandle StandInBtd",
                                        "CloseHandle system/events/bluetooth/HardwareChange",
                                        "CloseHandle QvxBatteryLowMain"}));
    // Closed handles become null and do not return to INVALID_HANDLE_VALUE.
    EXPECT_EQ(g_hBtd, nullptr);
    EXPECT_EQ(g_hHardwareChangeEvent, nullptr);
    EXPECT_EQ(g_hBatteryLowEvent, nullptr);
    // Restores the initial values, which the test of a detach without an open relies on when it
    // runs later in the same process.
    g_hBtd = INVALID_HANDLE_VALUE;
    g_hHardwareChangeEvent = INVALID_HANDLE_VALUE;
}

TEST_F(DllMainTest, ThreadNotificationsDoNothing)
{
    ce::DebugCapture capture;
    ce::test::StartJournal();
    EXPECT_TRUE(DllMain(kModule, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(DllMain(kModule, DLL_THREAD_DETACH, nullptr));
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(ce::test::Journal().empty());
    // Still null, so a thread attach does not create the event as a process attach does.
    EXPECT_EQ(g_hBatteryLowEvent, nullptr);
}

}  // namespace
