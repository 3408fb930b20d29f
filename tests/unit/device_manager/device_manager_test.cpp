// The device manager: devices of Drivers\BuiltIn activated in their order,
// their entry points reached through the platform API, deactivation.
#include <stdlib.h>

#include <thread>

#include "ce/host/device_manager.h"
#include "ce/host/registry.h"
#include "ce/host/serial.h"
#include "ce/power.h"
#include "unit/ce/platform_fixture.h"

namespace {

const HKEY HKLM = HKEY_LOCAL_MACHINE;
// Ends in a backslash, so a device's key name can be appended directly.
const std::u16string kBuiltIn = u"Drivers\\BuiltIn\\";

// Writes the three values that describe a device; Order stays unset unless Order() adds it. A
// failed ASSERT in here returns only from this helper, so the calling test runs on with the
// failure recorded.
void Device(const std::u16string& key, const std::u16string& prefix, DWORD index,
            const std::u16string& dll)
{
    ASSERT_TRUE(ce::SetRegString(HKLM, kBuiltIn + key, u"Prefix", prefix));
    ASSERT_TRUE(ce::SetRegDword(HKLM, kBuiltIn + key, u"Index", index));
    ASSERT_TRUE(ce::SetRegString(HKLM, kBuiltIn + key, u"Dll", dll));
}

void Order(const std::u16string& key, DWORD order)
{
    ASSERT_TRUE(ce::SetRegDword(HKLM, kBuiltIn + key, u"Order", order));
}

// The BuiltIn key that the device with this active key number came from.
std::string ActiveKeyOrigin(const char* number)
{
    // A missing key or value gives "(none)", so a comparison in the test fails with readable text.
    auto key = ce::GetRegString(HKLM, u"Drivers\\Active\\" + ce::ToUtf16(number), u"Key");
    return key ? ce::ToUtf8(*key) : std::string("(none)");
}

// Points library loading at the test driver's directory and stops the manager after each test,
// however far the test got.
class DeviceManagerTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ce::SetLibraryDirectory(DM_TEST_LIBRARY_DIR);
    }
    void TearDown() override
    {
        // Must come before the base class takes the platform down. Some tests have already stopped
        // the manager by now, so a second stop has to be harmless.
        ce::StopDeviceManager();
        // The environment belongs to the whole process: left set, the variable would make TST_Init
        // refuse in later tests too.
        unsetenv("DM_TEST_REFUSE_INIT");
        PlatformTest::TearDown();
    }
};

// The keys are written out of activation order. The COM and GIO devices have the lowest Order
// values but take no active key number, so the test driver's devices count from 01: First (3),
// Middle (7), then Unordered, which has no Order and comes last.
TEST_F(DeviceManagerTest, ActivatesInOrderAndRoutesTheCallsToTheDriver)
{
    Device(u"Serial2", u"COM", 2, u"serial.dll");
    ASSERT_TRUE(ce::SetRegString(HKLM, kBuiltIn + u"Serial2", u"HostPath", u"/dev/pts/77"));
    Order(u"Serial2", 0);
    Device(u"GPIO", u"GIO", 1, u"gpio.dll");
    Order(u"GPIO", 1);
    Device(u"Middle", u"TST", 1, u"dm_test_driver.dll");
    Order(u"Middle", 7);
    Device(u"First", u"TST", 2, u"dm_test_driver.dll");
    Order(u"First", 3);
    Device(u"Unordered", u"TST", 3, u"dm_test_driver.dll");

    ce::DebugCapture capture;
    std::string error;
    ASSERT_TRUE(ce::StartDeviceManager(&error)) << error;
    EXPECT_EQ(ce::SerialPortPath("COM2:"), "/dev/pts/77");
    EXPECT_EQ(ActiveKeyOrigin("01"), "Drivers\\BuiltIn\\First");
    EXPECT_EQ(ActiveKeyOrigin("02"), "Drivers\\BuiltIn\\Middle");
    EXPECT_EQ(ActiveKeyOrigin("03"), "Drivers\\BuiltIn\\Unordered");
    EXPECT_EQ(ce::GetRegString(HKLM, u"Drivers\\Active\\02", u"Name"), std::u16string(u"TST1:"));
    // Three devices share one library, so DllMain reports the load (1) once, ahead of the first
    // TST_Init. The 0 that ends each TST_Init line means a null bus context.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"TST DllMain 1\r\n", "TST_Init Drivers\\Active\\01 0\r\n",
                                        "TST_Init Drivers\\Active\\02 0\r\n",
                                        "TST_Init Drivers\\Active\\03 0\r\n"}));
    EXPECT_FALSE(ce::StartDeviceManager(&error));
    EXPECT_EQ(error, "the device manager is already running");

    // TST1: came second, so its device context is 0x102.
    capture.Clear();
    // The device is registered as TST1:, so opening it in lower case shows that the name lookup
    // ignores case.
    ScopedHandle device(CreateFileW(u"tst1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(device.get(), INVALID_HANDLE_VALUE) << GetLastError();
    const BYTE packet[] = {0x01, 0x03, 0x0c, 0x00};
    DWORD cbWritten = 0;
    EXPECT_TRUE(WriteFile(device.get(), packet, sizeof packet, &cbWritten, nullptr));
    EXPECT_EQ(cbWritten, sizeof packet);
    BYTE reply[4] = {};
    DWORD cbReturned = 0;
    // Code 1 makes the driver reverse its input: 01 03 0c 00 comes back as 00 0c 03 01.
    EXPECT_TRUE(DeviceIoControl(device.get(), 1, const_cast<BYTE*>(packet), sizeof packet, reply,
                                sizeof reply, &cbReturned, nullptr));
    EXPECT_EQ(cbReturned, 4u);
    EXPECT_EQ(std::vector<BYTE>(reply, reply + 4), (std::vector<BYTE>{0x00, 0x0c, 0x03, 0x01}));
    // Cleared so that the error checked below must come from this call and not from an earlier
    // one.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(device.get(), 2, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    BYTE buffer[4];
    DWORD cbRead = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(device.get(), buffer, sizeof buffer, &cbRead, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));  // no TST_Read
    // release() takes the handle out of its ScopedHandle, so it is closed once, here, and
    // TST_Close is already among the lines compared next.
    EXPECT_TRUE(CloseHandle(device.release()));
    // Open context 10201 is (0x102 << 8) + 1, the driver's first open. c0000000 is GENERIC_READ |
    // GENERIC_WRITE, and the 1 after it is FILE_SHARE_READ. The refused code 2 did reach the
    // driver, while the read left no line.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "TST_Open 102 c0000000 1 -> 10201\r\n",
                                   "TST_Write 10201 4\r\n", "TST_Write done\r\n",
                                   "TST_IOControl 10201 1 4 4\r\n",
                                   "TST_IOControl 10201 2 0 0\r\n", "TST_Close 10201\r\n"}));

    // Reverse order; the library goes with its last device.
    capture.Clear();
    ce::StopDeviceManager();
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"TST_Deinit 103\r\n", "TST_Deinit 102\r\n",
                                        "TST_Deinit 101\r\n", "TST DllMain 0\r\n"}));
    EXPECT_FALSE(ce::IsDeviceRegistered("TST1:"));
    EXPECT_FALSE(ce::RegKeyExists(HKLM, u"Drivers\\Active\\01"));
    EXPECT_EQ(CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));

    // A new start begins afresh.
    capture.Clear();
    ASSERT_TRUE(ce::StartDeviceManager(&error)) << error;
    // The stop unloaded the library, so it is loaded a second time, and the active key numbers
    // restart at 01.
    EXPECT_EQ(capture.Count("TST DllMain 1"), 1u);
    EXPECT_EQ(ActiveKeyOrigin("01"), "Drivers\\BuiltIn\\First");
}

// Each case pairs one faulty key, Bad, with a valid one, Good. The start must return false and
// name Bad's fault, yet Good has to be running afterwards.
TEST_F(DeviceManagerTest, AKeyThatCannotBeActivatedIsSkippedWithItsReason)
{
    struct Case {
        const char* what;
        std::u16string prefix;
        DWORD index;
        std::u16string dll;
        // The error text after the key's path. In the missing library case, 0x0000007e is
        // ERROR_MOD_NOT_FOUND.
        const char* reason;
        // A device that must not exist after the start. It is empty where there is no name to
        // check, as in the "name taken" case, where TST2: rightly belongs to Good.
        const char* absentDevice;
    } cases[] = {
        {"short prefix", u"TS", 1, u"dm_test_driver.dll", "\"Prefix\" must be three letters", ""},
        {"index above 9", u"TST", 12, u"dm_test_driver.dll",
         "\"Index\" must be a dword from 0 to 9", ""},
        {"no dll", u"TST", 1, u"", "\"Dll\" must name a library", "TST1:"},
        {"missing library", u"TST", 1, u"absent.dll", "cannot load absent.dll (0x0000007e)",
         "TST1:"},
        {"no entry points for the prefix", u"ABC", 1, u"dm_test_driver.dll",
         "dm_test_driver.dll lacks ABC_Init or ABC_Deinit", "ABC1:"},
        {"name taken", u"TST", 2, u"dm_test_driver.dll", "TST2: is taken", ""},
        {"GPIO beyond GIO1:", u"GIO", 2, u"gpio.dll", "gpio.dll provides GIO1: only, not GIO2:",
         "GIO2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ce::test::ResetPlatform();
        ce::SetDebugSinkNone();
        // Set again in each round because the setting made in SetUp came before this reset.
        ce::SetLibraryDirectory(DM_TEST_LIBRARY_DIR);
        Device(u"Bad", c.prefix, c.index, c.dll);
        // Bad comes after Good (2 against 1), so TST2: is already registered when the "name taken"
        // case asks for it, and Bad would have been given active key 02.
        Order(u"Bad", 2);
        Device(u"Good", u"TST", 2, u"dm_test_driver.dll");
        Order(u"Good", 1);
        std::string error;
        EXPECT_FALSE(ce::StartDeviceManager(&error));
        EXPECT_EQ(error, std::string("Drivers\\BuiltIn\\Bad: ") + c.reason);
        EXPECT_TRUE(ce::IsDeviceRegistered("TST2:"));
        if (*c.absentDevice) {
            EXPECT_FALSE(ce::IsDeviceRegistered(c.absentDevice));
        }
        // Good holds 01; a failed activation must not leave its own active key behind.
        EXPECT_FALSE(ce::RegKeyExists(HKLM, u"Drivers\\Active\\02"));
        // A start is refused while the manager runs, so the next case needs this stop.
        ce::StopDeviceManager();
    }
}

TEST_F(DeviceManagerTest, AnOrderThatIsNoNumberIsReportedAndTheOthersStillStart)
{
    Device(u"Bad", u"TST", 1, u"dm_test_driver.dll");
    // The value is text, not a dword, although it reads as a number; it must be reported and not
    // converted.
    ASSERT_TRUE(ce::SetRegString(HKLM, kBuiltIn + u"Bad", u"Order", u"2"));
    Device(u"Good", u"TST", 2, u"dm_test_driver.dll");
    std::string error;
    EXPECT_FALSE(ce::StartDeviceManager(&error));
    EXPECT_EQ(error, "Drivers\\BuiltIn\\Bad: \"Order\" must be a dword");
    EXPECT_FALSE(ce::IsDeviceRegistered("TST1:"));
    EXPECT_TRUE(ce::IsDeviceRegistered("TST2:"));
}

// When TST_Init returns 0, the manager has to undo what it did for the device: unload the library,
// drop the active key and leave the name unregistered.
TEST_F(DeviceManagerTest, ARefusingInitLeavesNothingLoaded)
{
    Device(u"Test", u"TST", 1, u"dm_test_driver.dll");
    // The driver is loaded into this process, so its getenv sees the variable.
    ASSERT_EQ(setenv("DM_TEST_REFUSE_INIT", "1", 1), 0);
    ce::DebugCapture capture;
    std::string error;
    EXPECT_FALSE(ce::StartDeviceManager(&error));
    // 0x0000001f is ERROR_GEN_FAILURE, the last error TST_Init sets before it returns 0.
    EXPECT_EQ(error, "Drivers\\BuiltIn\\Test: TST_Init failed (0x0000001f)");
    // No TST_Deinit appears: a device whose init failed is not deinitialised, only its library is
    // unloaded.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"TST DllMain 1\r\n", "TST_Init Drivers\\Active\\01 0\r\n",
                                        "TST DllMain 0\r\n"}));
    EXPECT_FALSE(ce::IsDeviceRegistered("TST1:"));
    EXPECT_FALSE(ce::RegKeyExists(HKLM, u"Drivers\\Active\\01"));
}

TEST_F(DeviceManagerTest, AHandleThatOutlivesTheDeviceFailsWithoutReachingTheDriver)
{
    Device(u"Test", u"TST", 1, u"dm_test_driver.dll");
    std::string error;
    ASSERT_TRUE(ce::StartDeviceManager(&error)) << error;
    HANDLE hDevice = CreateFileW(u"TST1:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    // The handle stays open across the stop. The driver's library is unloaded here, so a later
    // call passed on to it would run code that is gone.
    ce::StopDeviceManager();

    ce::DebugCapture capture;
    const BYTE byte = 0;
    // Starts nonzero, so the 0 expected below must have been written by the failing call.
    DWORD cbWritten = 7;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(hDevice, &byte, 1, &cbWritten, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(cbWritten, 0u);
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(hDevice));
    // The capture began after the stop, so an empty list proves that the write, the control call
    // and the close all stayed out of the driver.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
}

TEST_F(DeviceManagerTest, DeactivationWaitsForACallInProgress)
{
    Device(u"Test", u"TST", 1, u"dm_test_driver.dll");
    std::string error;
    ASSERT_TRUE(ce::StartDeviceManager(&error)) << error;
    // Manual-reset and not signalled. It must exist before the write begins, because TST_Write
    // looks it up by name and does not wait if it finds none.
    ScopedHandle gate(CreateEventW(nullptr, TRUE, FALSE, u"TST_WRITE_GATE"));
    ScopedHandle device(
        CreateFileW(u"TST1:", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(device.get(), INVALID_HANDLE_VALUE);

    ce::DebugCapture capture;
    std::thread writer([&] {
        const BYTE byte = 0;
        DWORD cbWritten = 0;
        WriteFile(device.get(), &byte, 1, &cbWritten, nullptr);
    });
    ASSERT_TRUE(ce::test::WaitForEventWaiters(gate.get(), 1, 10000));  // the write holds
    // The stop needs its own thread, since it blocks until the held write returns, and this thread
    // has to open the gate.
    std::thread stopper([] { ce::StopDeviceManager(); });
    // Once the name is gone the stop is at (or past) its wait for the write.
    ASSERT_TRUE(WaitUntil([] { return !ce::IsDeviceRegistered("TST1:"); }));
    EXPECT_FALSE(capture.Contains("TST_Deinit"));
    SetEvent(gate.get());
    writer.join();
    stopper.join();
    // "TST_Write done" ahead of TST_Deinit is the order under test. The device was opened before
    // the capture began, so no TST_Open line is listed.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"TST_Write 10101 1\r\n", "TST_Write done\r\n",
                                        "TST_Deinit 101\r\n", "TST DllMain 0\r\n"}));
}

// The shipped hive boots the real driver as QZV1: beside the built-ins.
TEST_F(DeviceManagerTest, ShippedRegistryBootsTheTransportsStreamDevice)
{
    std::string error;
    ASSERT_TRUE(ce::LoadRegFile(QZV_SOURCE_DIR "/reg/platform.reg", &error)) << error;
    ASSERT_TRUE(ce::LoadRegFile(QZV_SOURCE_DIR "/reg/bluetooth.reg", &error)) << error;
    ASSERT_TRUE(ce::StartDeviceManager(&error)) << error;
    ASSERT_TRUE(ce::IsDeviceRegistered("QZV1:"));

    ce::DebugCapture capture;
    ScopedHandle device(CreateFileW(u"QZV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(device.get(), INVALID_HANDLE_VALUE) << GetLastError();
    POWER_CAPABILITIES caps;
    DWORD cbReturned = 0;
    ASSERT_TRUE(DeviceIoControl(device.get(), IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps,
                                sizeof caps, &cbReturned, nullptr));
    // The size of POWER_CAPABILITIES: three state bytes padded to 4, five power and five latency
    // dwords (40), and 4 bytes of flags.
    EXPECT_EQ(cbReturned, 48u);
    // One bit per supported power state: 0x17 sets bits 0, 1, 2 and 4, so D0, D1, D2 and D4 but
    // not D3.
    EXPECT_EQ(caps.DeviceDx, 0x17);
    // Starts at a value that is no power state, so the 0 (D0) read below must come from the
    // driver.
    DWORD dwState = 9;
    ASSERT_TRUE(DeviceIoControl(device.get(), IOCTL_POWER_GET, nullptr, 0, &dwState,
                                sizeof dwState, &cbReturned, nullptr));
    EXPECT_EQ(dwState, 0u);
    // The connection is closed: the driver takes nothing (0 bytes written).
    const BYTE packet[] = {0x01, 0x03, 0x0c, 0x00};
    DWORD cbWritten = 9;
    // WriteFile succeeds even though QZV_Write returns 0: the refusal shows only in the byte count
    // and the debug line.
    EXPECT_TRUE(WriteFile(device.get(), packet, sizeof packet, &cbWritten, nullptr));
    EXPECT_EQ(cbWritten, 0u);
    EXPECT_TRUE(capture.Contains("ERROR: QZV_Write:: BT Hardware Off \r\n"));
}

}  // namespace
