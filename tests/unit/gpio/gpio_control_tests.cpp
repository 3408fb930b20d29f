// The driver's reset-line control: GpioOpen and the pin operations, and the
// pulse and hold of HCI_StartHardware and HCI_StopHardware, asserted on the
// platform journal (Sleep only records its pauses here).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>

#include "ce/host/gpio_line.h"
#include "ce/host/testing.h"
#include "frame/gpio_control.h"
#include "hci/hci_transport.h"

namespace {

// Opens the GPIO interface, works the pin and compares the recorded platform calls with the
// expected sequence. A pin operation goes either through a function slot of the record obtained by
// GpioOpen or as a device-control request, and faults set before the open decide which.
// HCI_StartHardware and HCI_StopHardware take the interface, the pin and the battery flag from
// globals, so the fixture sets these and clears the interface and the flag afterwards. Each test
// starts the journal only when the calls it wants to judge are about to come.
constexpr DWORD kPin = 139;
// Journal forms of the device-control requests for kPin (input words as
// little-endian hex).
const std::string kSetRequest = "DeviceIoControl GIO1: 0x00220C00 in=8b000000 out=0";
// Pin 139 is 0x8B, and as a 32-bit word with the low byte first it appears as 8b000000.
const std::string kClearRequest = "DeviceIoControl GIO1: 0x00220C04 in=8b000000 out=0";
// Carries two words, the pin and then the mode; the output mode is 0, hence the eight zero digits
// at the end.
const std::string kConfigureRequest = "DeviceIoControl GIO1: 0x00220C10 in=8b00000000000000 out=0";

// The journal's pin activity, pauses and device-control requests.
std::vector<std::string> Activity()
{
    std::vector<std::string> lines;
    for (const auto& entry : ce::test::Journal()) {
        // Finding "gpio." at position 0 is a prefix test that keeps both gpio.config and
        // gpio.line. Opening and closing the device is filtered out, so tests look that up
        // separately.
        if (entry.op == "Sleep" || entry.op == "DeviceIoControl" || entry.op.rfind("gpio.", 0) == 0) {
            lines.push_back(entry.op + " " + entry.args);
        }
    }
    return lines;
}

using Lines = std::vector<std::string>;

class GpioControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::test::ResetPlatform();
        ce::test::SetFastSleep(true);
        // Set directly, since no registry is read in these tests.
        g_hci.ResetGpio = kPin;
        g_hci.pGpio = NULL;
        g_bLowBattery = 0;
    }
    void TearDown() override
    {
        // Closes whatever a test left open. A test that closes the interface itself must set the
        // pointer to null, or the record would be closed twice; null is accepted.
        GpioClose(g_hci.pGpio);
        g_hci.pGpio = NULL;
        g_bLowBattery = 0;
        ce::test::ResetPlatform();
    }

    // Opens the interface as the connection does, then starts the journal.
    void Open(const ce::test::GpioFaults& faults = {})
    {
        // The faults must be in place before GpioOpen, because the record is requested during the
        // open.
        ce::test::SetGpioFaults(faults);
        g_hci.pGpio = GpioOpen();
        ASSERT_NE(nullptr, g_hci.pGpio);
        ce::test::StartJournal();
    }
};

TEST_F(GpioControlTest, OpenAsksForTheRecordWithTheGuidAndTheRecordsSize)
{
    ce::test::StartJournal();
    GPIO_INTERFACE* pGpio = GpioOpen();
    ASSERT_NE(nullptr, pGpio);
    EXPECT_NE(nullptr, pGpio->pvContext);
    EXPECT_NE(nullptr, pGpio->pfnSetPin);
    EXPECT_NE(nullptr, pGpio->pfnClearPin);
    EXPECT_NE(nullptr, pGpio->pfnConfigurePin);
    const auto opens = ce::test::Journal("CreateFileW");
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("GIO1: 0x00000000 0", opens[0].args);
    // The output size ends where hGpio begins: the GPIO driver fills the members before it, and
    // hGpio holds the device handle that GpioClose closes.
    EXPECT_EQ(Lines({"DeviceIoControl GIO1: 0x00220400 in=112627a0a0de7846ae6265615b7d53aa out=" +
                     std::to_string(offsetof(GPIO_INTERFACE, hGpio))}),
              Activity());
    GpioClose(pGpio);
    EXPECT_EQ(1u, ce::test::Journal("CloseHandle").size());
}

TEST_F(GpioControlTest, StartWithoutAnInterfaceReturnsAtOnce)
{
    ce::test::StartJournal();
    EXPECT_EQ(1, HCI_StartHardware());
    // The whole journal is empty, so not even a pause is made. HCI_StopHardware differs here and
    // pauses without an interface too.
    EXPECT_TRUE(ce::test::Journal().empty());
    EXPECT_TRUE(ce::GpioLineJournal().empty());
}

TEST_F(GpioControlTest, StartPulsesTheLineLowThenHigh)
{
    Open();
    EXPECT_EQ(1, HCI_StartHardware());
    // The pin is made an output before it is driven, and each level is held for 150 ms. The line
    // ends high, which the level check below confirms.
    EXPECT_EQ(Lines({"gpio.config 139 0", "gpio.line 139 0", "Sleep 150", "gpio.line 139 1",
                     "Sleep 150"}),
              Activity());
    EXPECT_EQ(1, ce::GpioLevel(kPin));
}

struct StopCase {
    bool bOpen;
    // Shortens the pause after the line goes low from 150 to 20.
    BYTE bLowBattery;
    Lines activity;
};

TEST_F(GpioControlTest, StopHoldsTheLineLowAndPauses)
{
    const StopCase cases[] = {
        {true, 0, {"gpio.config 139 0", "gpio.line 139 0", "Sleep 150"}},
        {true, 1, {"gpio.config 139 0", "gpio.line 139 0", "Sleep 20"}},
        {false, 0, {"Sleep 150"}},
        {false, 1, {"Sleep 20"}},
    };
    for (const StopCase& stop : cases) {
        SCOPED_TRACE(std::string(stop.bOpen ? "open" : "no interface") +
                     (stop.bLowBattery ? ", low battery" : ""));
        if (stop.bOpen) {
            Open();
            // Start leaves the line high, so the low level found later must come from the stop.
            HCI_StartHardware();
        }
        // Starts the journal afresh, which keeps the pulse made by Start out of the activity
        // compared below.
        ce::test::StartJournal();
        g_bLowBattery = stop.bLowBattery;
        EXPECT_EQ(1, HCI_StopHardware());
        EXPECT_EQ(stop.activity, Activity());
        EXPECT_EQ(0, ce::GpioLevel(kPin));
        GpioClose(g_hci.pGpio);
        g_hci.pGpio = NULL;
    }
}

// Which pin operations go out as device-control requests, by the record
// that the GPIO driver handed out.
struct RouteCase {
    const char* what;
    // The members are, in order: interface refused, slot left out, context 0, and the error for
    // opening the device.
    ce::test::GpioFaults faults;
    bool bSetRequest;
    bool bClearRequest;
    bool bConfigureRequest;
};

TEST_F(GpioControlTest, EachOperationUsesItsSlotOrElseARequest)
{
    // A refused interface or a zero context sends all three operations out as requests, while a
    // missing slot diverts only its own operation.
    const RouteCase cases[] = {
        {"whole record", {}, false, false, false},
        {"interface refused", {true, 0, false, 0}, true, true, true},
        {"context 0", {false, 0, true, 0}, true, true, true},
        {"no set slot", {false, ce::test::kGpioSlotSetPin, false, 0}, true, false, false},
        {"no clear slot", {false, ce::test::kGpioSlotClearPin, false, 0}, false, true, false},
        {"no configure slot", {false, ce::test::kGpioSlotConfigurePin, false, 0}, false, false, true},
    };
    for (const RouteCase& route : cases) {
        SCOPED_TRACE(route.what);
        ce::test::ResetPlatform();
        // Set again because the platform has just been reset for this round.
        ce::test::SetFastSleep(true);
        Open(route.faults);
        EXPECT_EQ(1u, GpioConfigurePin(g_hci.pGpio, kPin, GPIO_MODE_OUTPUT));
        EXPECT_EQ(1u, GpioSetPin(g_hci.pGpio, kPin));
        EXPECT_EQ(1u, GpioClearPin(g_hci.pGpio, kPin));
        Lines expected;
        if (route.bConfigureRequest) {
            // The request is recorded before its effect on the pin, so it comes first. The gpio
            // entries themselves are the same by either route.
            expected.push_back(kConfigureRequest);
        }
        expected.push_back("gpio.config 139 0");
        if (route.bSetRequest) {
            expected.push_back(kSetRequest);
        }
        expected.push_back("gpio.line 139 1");
        if (route.bClearRequest) {
            expected.push_back(kClearRequest);
        }
        expected.push_back("gpio.line 139 0");
        EXPECT_EQ(expected, Activity());
        GpioClose(g_hci.pGpio);
        g_hci.pGpio = NULL;
    }
}

// The GPIO driver's result comes back, by either path.
TEST_F(GpioControlTest, OperationsReturnTheDriversResult)
{
    for (bool bRefused : {false, true}) {
        SCOPED_TRACE(bRefused ? "requests" : "direct calls");
        Open({bRefused, 0, false, 0});
        // Pins count from 0, so the pin count is the first number that is out of range.
        EXPECT_EQ(0u, GpioSetPin(g_hci.pGpio, ce::kGpioPinCount));
        EXPECT_EQ(0u, GpioClearPin(g_hci.pGpio, ce::kGpioPinCount));
        // The pin is valid here and the mode 5 is what gets refused; the next line shows the same
        // pin accepting the input mode.
        EXPECT_EQ(0u, GpioConfigurePin(g_hci.pGpio, kPin, 5));
        EXPECT_EQ(1u, GpioConfigurePin(g_hci.pGpio, kPin, GPIO_MODE_INPUT));
        GpioClose(g_hci.pGpio);
        g_hci.pGpio = NULL;
    }
    // A null interface gives 0, the same result as a refused operation.
    EXPECT_EQ(0u, GpioSetPin(NULL, kPin));
    EXPECT_EQ(0u, GpioClearPin(NULL, kPin));
    EXPECT_EQ(0u, GpioConfigurePin(NULL, kPin, 0));
}

struct OpenFailure {
    const char* what;
    const char* op;  // the call made to fail, or null for the device's own knob
    DWORD dwError;
    size_t cClosed;  // handles closed on the way out
};

TEST_F(GpioControlTest, OpenFailsWhenTheDeviceOrTheRecordCannotBeHad)
{
    // The first two fail before there is a handle, so nothing is closed. Memory for the record is
    // requested after the device is open, so that failure must close one handle.
    const OpenFailure cases[] = {
        {"GIO1: refuses to open", nullptr, ERROR_DEV_NOT_EXIST, 0},
        {"CreateFileW fails", "CreateFileW", ERROR_FILE_NOT_FOUND, 0},
        {"no memory for the record", "LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1},
    };
    for (const OpenFailure& failure : cases) {
        SCOPED_TRACE(failure.what);
        ce::test::ResetPlatform();
        if (failure.op != nullptr) {
            ce::test::FailCall(failure.op, 1, failure.dwError);
        } else {
            ce::test::SetGpioFaults({false, 0, false, failure.dwError});
        }
        ce::test::StartJournal();
        // Clears the error first, so the value read below can only have been set during GpioOpen.
        // It also has to survive the closing of the handle on the way out.
        SetLastError(0);
        EXPECT_EQ(nullptr, GpioOpen());
        // The caller's failure line reports this error.
        EXPECT_EQ(failure.dwError, GetLastError());
        EXPECT_EQ(failure.cClosed, ce::test::Journal("CloseHandle").size());
        // All of these failures come before the record is requested from the device.
        EXPECT_TRUE(ce::test::Journal("DeviceIoControl").empty());
    }
}

TEST_F(GpioControlTest, CloseReleasesTheDevice)
{
    Open();
    // Saved first, because the record that holds the handle must not be read after GpioClose.
    HANDLE hGpio = g_hci.pGpio->hGpio;
    GpioClose(g_hci.pGpio);
    g_hci.pGpio = NULL;
    EXPECT_EQ(Lines({"GIO1:"}), Lines({ce::test::Journal("CloseHandle").at(0).args}));
    DWORD dwPin = kPin;
    // The request fails with an invalid handle, which shows that the handle was really closed and
    // not just dropped.
    EXPECT_FALSE(DeviceIoControl(hGpio, IOCTL_GPIO_SET_PIN, &dwPin, sizeof(dwPin), NULL, 0, NULL,
                                 NULL));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    GpioClose(NULL);  // nothing to do
}

}  // namespace
