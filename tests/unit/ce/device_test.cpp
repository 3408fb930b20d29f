// Host-registered stream devices and the device table.
#include <mutex>
#include <vector>

#include "object.h"
#include "platform_fixture.h"

namespace {

using DeviceTest = PlatformTest;

// A driver that records every call it gets.
class RecordingDriver : public ce::StreamDriver {
public:
    // Contexts are handed out by pre-increment from 6, so the first successful open returns 7 and
    // the next 8. A failed open returns 0, the failure value, and uses up no number. Its error is
    // set here because the platform is expected to pass on the driver's own.
    DWORD Open(DWORD dwAccess, DWORD dwShareMode) override
    {
        Record("Open " + std::to_string(dwAccess) + " " + std::to_string(dwShareMode));
        if (failOpen) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return 0;
        }
        return ++contexts;
    }
    BOOL Close(DWORD dwContext) override
    {
        Record("Close " + std::to_string(dwContext));
        return TRUE;
    }
    DWORD Read(DWORD dwContext, void* pBuffer, DWORD cbBuffer) override
    {
        Record("Read " + std::to_string(dwContext) + " " + std::to_string(cbBuffer));
        // Fills one byte whatever cbBuffer says, so a test must offer room for at least one. The
        // returned 1 is the count ReadFile hands back.
        static_cast<char*>(pBuffer)[0] = 'r';
        return 1;
    }
    DWORD Write(DWORD dwContext, const void*, DWORD cbBuffer) override
    {
        Record("Write " + std::to_string(dwContext) + " " + std::to_string(cbBuffer));
        return cbBuffer;
    }
    BOOL IoControl(DWORD dwContext, DWORD dwCode, void*, DWORD cbIn, void* pOut, DWORD,
                   DWORD* pcbReturned) override
    {
        // The output size is not recorded and both out pointers are written directly, so a caller
        // has to pass a DWORD-sized output buffer and a count pointer.
        Record("IoControl " + std::to_string(dwContext) + " " + std::to_string(dwCode) + " " +
               std::to_string(cbIn));
        *static_cast<DWORD*>(pOut) = 0x11223344;
        *pcbReturned = 4;
        return TRUE;
    }
    std::vector<std::string> Calls()
    {
        // Returns a copy made under the lock, so a test can compare it while later calls are still
        // being recorded.
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    bool failOpen = false;

private:
    void Record(std::string call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // Guards calls only. failOpen is read without it, so set that before the device is opened.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Open increments this before returning it, which is why the expected call strings below carry
    // context 7.
    DWORD contexts = 6;
};

// Follows one handle from open to close: the context returned by Open has to come back in every
// later driver call, and the driver's results have to reach the caller.
TEST_F(DeviceTest, HandleCallsReachTheDriverWithTheirOpenContext)
{
    auto driver = std::make_shared<RecordingDriver>();
    ASSERT_TRUE(ce::RegisterDevice("FAK1:", driver));
    // The device was registered in upper case, so this open also shows that lookup ignores case.
    HANDLE h = CreateFileW(u"fak1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                           OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    char byte = 0;
    DWORD cb = 0;
    ASSERT_TRUE(ReadFile(h, &byte, 1, &cb, NULL));
    EXPECT_EQ(byte, 'r');
    EXPECT_EQ(cb, 1u);
    ASSERT_TRUE(WriteFile(h, "abcd", 4, &cb, NULL));
    EXPECT_EQ(cb, 4u);
    DWORD dwOut = 0;
    BYTE in[2] = {1, 2};
    ASSERT_TRUE(DeviceIoControl(h, 16, in, 2, &dwOut, 4, &cb, NULL));
    EXPECT_EQ(dwOut, 0x11223344u);
    EXPECT_EQ(cb, 4u);
    ASSERT_TRUE(CloseHandle(h));

    // FILE_SHARE_READ is 1, hence the end of the Open entry. "IoControl 7 16 2" is context,
    // control code and input size. Comparing the whole list also rules out extra calls and a wrong
    // order.
    EXPECT_EQ(driver->Calls(),
              (std::vector<std::string>{"Open " + std::to_string(GENERIC_READ | GENERIC_WRITE) +
                                            " 1",
                                        "Read 7 1", "Write 7 4", "IoControl 7 16 2", "Close 7"}));
}

TEST_F(DeviceTest, DeviceNamesAreCheckedAndUnique)
{
    auto driver = std::make_shared<ce::StreamDriver>();
    // The accepted shape is three letters, one digit and a colon. The names here break it with two
    // letters, four letters, no colon, a digit as third character, a digit in front, or no digit
    // at all.
    for (const char* bad : {"AB1:", "ABCD1:", "ABC1", "AB11:", "1BC1:", "ABC:", ""}) {
        EXPECT_FALSE(ce::RegisterDevice(bad, driver)) << bad;
    }
    // The name is well formed, so only the null driver can be the reason for refusal.
    EXPECT_FALSE(ce::RegisterDevice("NUL1:", nullptr));
    // Registered in lower case and then used in upper case: both spellings are one entry, so the
    // second registration counts as a duplicate.
    ASSERT_TRUE(ce::RegisterDevice("btd0:", driver));
    EXPECT_TRUE(ce::IsDeviceRegistered("BTD0:"));
    EXPECT_FALSE(ce::RegisterDevice("BTD0:", driver));
    EXPECT_TRUE(ce::UnregisterDevice("BTD0:"));
    EXPECT_FALSE(ce::UnregisterDevice("BTD0:"));
    EXPECT_FALSE(ce::IsDeviceRegistered("BTD0:"));
}

TEST_F(DeviceTest, FailedOpenKeepsTheDriversError)
{
    auto driver = std::make_shared<RecordingDriver>();
    // Makes Open return 0 after setting ERROR_SHARING_VIOLATION. CreateFileW must turn the 0 into
    // INVALID_HANDLE_VALUE without overwriting that error.
    driver->failOpen = true;
    ASSERT_TRUE(ce::RegisterDevice("FAK2:", driver));
    EXPECT_EQ(CreateFileW(u"FAK2:", 0, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(driver->Calls().size(), 1u);  // no Close for an open that failed
}

TEST_F(DeviceTest, DefaultDriverOperationsAreNotSupported)
{
    ASSERT_TRUE(ce::RegisterDevice("DEF1:", std::make_shared<ce::StreamDriver>()));
    ScopedHandle h(CreateFileW(u"DEF1:", 0, 0, NULL, OPEN_EXISTING, 0, NULL));
    ASSERT_NE(h.get(), INVALID_HANDLE_VALUE);
    char buffer[4];
    // Starts at 9 so that the 0 expected below proves ReadFile clears the count even when it
    // fails.
    DWORD cb = 9;
    EXPECT_FALSE(ReadFile(h.get(), buffer, 4, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(cb, 0u);
    EXPECT_FALSE(WriteFile(h.get(), buffer, 4, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(DeviceIoControl(h.get(), 1, NULL, 0, NULL, 0, &cb, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(DeviceTest, OpenHandlesOutliveTheRegistration)
{
    auto driver = std::make_shared<RecordingDriver>();
    ASSERT_TRUE(ce::RegisterDevice("FAK3:", driver));
    // This handle is opened before the reset and used after it. The name goes at once, while the
    // handle keeps its driver and context until it is closed.
    HANDLE h = CreateFileW(u"FAK3:", 0, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ce::test::ResetPlatform();  // removes host-registered devices
    EXPECT_FALSE(ce::IsDeviceRegistered("FAK3:"));
    EXPECT_EQ(CreateFileW(u"FAK3:", 0, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));

    char byte;
    DWORD cb = 0;
    EXPECT_TRUE(ReadFile(h, &byte, 1, &cb, NULL));
    ASSERT_TRUE(CloseHandle(h));
    // Close still arrives with the context from before the reset, so the driver can release what
    // belongs to that open.
    EXPECT_EQ(driver->Calls().back(), "Close 7");
}

TEST_F(DeviceTest, OpenersAreNotRemovedByReset)
{
    // Built-in drivers register openers; their own reset hooks manage them.
    ASSERT_TRUE(ce::detail::RegisterDeviceOpener(
        "BLT1:", [](DWORD, DWORD) { return std::make_shared<ce::detail::FileObject>(); }));
    ce::test::ResetPlatform();
    EXPECT_TRUE(ce::IsDeviceRegistered("BLT1:"));
    EXPECT_FALSE(ce::UnregisterDevice("BLT1:"));  // not the host's to remove
    // ResetPlatform leaves openers alone, so the test has to remove its own or the name would stay
    // taken for later tests in the process.
    EXPECT_TRUE(ce::detail::UnregisterDeviceOpener("BLT1:"));
}

TEST_F(DeviceTest, OpenerThatFailsSilentlyStillReportsAnError)
{
    // The opener returns an empty pointer and sets no error. The test fixes no particular code,
    // only that the caller does not see 0 after a failed open.
    ASSERT_TRUE(ce::detail::RegisterDeviceOpener("SIL1:", [](DWORD, DWORD) {
        return std::shared_ptr<ce::detail::FileObject>();
    }));
    EXPECT_EQ(CreateFileW(u"SIL1:", 0, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_TRUE(ce::detail::UnregisterDeviceOpener("SIL1:"));
}

TEST_F(DeviceTest, JournalNamesTheDevice)
{
    ASSERT_TRUE(ce::RegisterDevice("FAK4:", std::make_shared<RecordingDriver>()));
    // Started after the registration, so the journal holds just the open, the control call and the
    // close.
    ce::test::StartJournal();
    HANDLE h = CreateFileW(u"FAK4:", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE in[3] = {0x01, 0xAB, 0xFF};
    DWORD dwOut = 0, cb = 0;
    ASSERT_TRUE(DeviceIoControl(h, 0x01040008u, in, 3, &dwOut, 4, &cb, NULL));
    ASSERT_TRUE(CloseHandle(h));
    auto journal = ce::test::Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].op, "CreateFileW");
    // The numbers are the access (GENERIC_READ is 0x80000000) and the disposition (OPEN_EXISTING
    // is 3).
    EXPECT_EQ(journal[0].args, "FAK4: 0x80000000 3");
    EXPECT_EQ(journal[1].op, "DeviceIoControl");
    // The input bytes 01 AB FF appear as lower-case hex without separators. For the output only
    // the buffer size is given, not its contents.
    EXPECT_EQ(journal[1].args, "FAK4: 0x01040008 in=01abff out=4");
    EXPECT_EQ(journal[2].op, "CloseHandle");
    EXPECT_EQ(journal[2].args, "FAK4:");
}

}  // namespace
