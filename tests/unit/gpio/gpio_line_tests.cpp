// The platform's GPIO driver "GIO1:": the interface record, the
// device-control requests and the simulated lines behind both.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include <windows.h>

#include "ce/host/gpio_line.h"
#include "ce/host/testing.h"

namespace {

constexpr DWORD kPin = 139;
// The size follows the pointer width, so the request's output size is computed here and not
// written as a number.
constexpr DWORD kRecordBytes = GPIO_INTERFACE_RECORD_WORDS * sizeof(PVOID);
const GUID kInterfaceGuid = GPIO_INTERFACE_GUID_INIT;

// The record words as GIO1: hands them out.
struct Record {
    // Word 0 is the context, words 1, 2 and 4 are functions, and word 3 and those from 5 on stay
    // null. The accessors cast by position, so a changed layout must be changed here too.
    PVOID words[GPIO_INTERFACE_RECORD_WORDS];
    PVOID Context() const { return words[0]; }
    PFN_GPIO_PIN SetPin() const { return reinterpret_cast<PFN_GPIO_PIN>(words[1]); }
    PFN_GPIO_PIN ClearPin() const { return reinterpret_cast<PFN_GPIO_PIN>(words[2]); }
    PFN_GPIO_CONFIGURE ConfigurePin() const
    {
        return reinterpret_cast<PFN_GPIO_CONFIGURE>(words[4]);
    }
};

class GpioLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the open, so pins, line journal and fault settings left by an
        // earlier test cannot affect this one.
        ce::test::ResetPlatform();
        m_hGpio = CreateFileW(TEXT("GIO1:"), 0, 0, NULL, 0, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, m_hGpio);
    }
    void TearDown() override
    {
        CloseHandle(m_hGpio);
        ce::test::ResetPlatform();
    }

    // Sends the arguments as consecutive DWORDs: {kPin, GPIO_MODE_INPUT} is an 8-byte input, and
    // an empty list is an input of 0 bytes. The vector is taken by value because data() must give
    // a writable pointer.
    BOOL Request(DWORD dwCode, std::vector<DWORD> args)
    {
        return DeviceIoControl(m_hGpio, dwCode, args.data(),
                               static_cast<DWORD>(args.size() * sizeof(DWORD)), NULL, 0, NULL, NULL);
    }

    Record GetRecord()
    {
        // Zeroed first, so a word the driver does not write reads as null. The checks below are
        // EXPECTs because an ASSERT cannot be used in a function that returns a value.
        Record record = {};
        DWORD cbReturned = 0;
        EXPECT_TRUE(DeviceIoControl(m_hGpio, IOCTL_GPIO_GET_INTERFACE, (LPVOID)&kInterfaceGuid,
                                    sizeof(kInterfaceGuid), record.words, kRecordBytes,
                                    &cbReturned, NULL));
        EXPECT_EQ(kRecordBytes, cbReturned);
        return record;
    }

    static std::vector<std::string> PinJournal()
    {
        std::vector<std::string> lines;
        for (const auto& entry : ce::test::Journal()) {
            // Searching backwards from position 0 can match at the very start alone, which makes
            // this a prefix test.
            if (entry.op.rfind("gpio.", 0) == 0) {
                lines.push_back(entry.op + " " + entry.args);
            }
        }
        return lines;
    }

    HANDLE m_hGpio = INVALID_HANDLE_VALUE;
};

TEST_F(GpioLineTest, TheRecordHoldsAContextAndThreeFunctions)
{
    const Record record = GetRecord();
    EXPECT_NE(nullptr, record.Context());
    EXPECT_NE(nullptr, record.SetPin());
    EXPECT_NE(nullptr, record.ClearPin());
    EXPECT_NE(nullptr, record.ConfigurePin());
    EXPECT_EQ(nullptr, record.words[3]);
    for (DWORD i = 5; i < GPIO_INTERFACE_RECORD_WORDS; ++i) {
        EXPECT_EQ(nullptr, record.words[i]) << "word " << i;
    }
}

// A size of 0 in cbIn or cbOut also makes the test pass NULL for that buffer.
struct BadInterfaceRequest {
    const char* what;
    size_t cbIn;
    bool bWrongGuid;
    size_t cbOut;
    DWORD dwError;
};

TEST_F(GpioLineTest, TheInterfaceRequestChecksItsGuidAndSizes)
{
    // A GUID has 16 bytes, so 15 is one byte short, just as kRecordBytes - 1 is for the output. A
    // bad input gives ERROR_INVALID_PARAMETER and a small output ERROR_INSUFFICIENT_BUFFER.
    const BadInterfaceRequest cases[] = {
        {"no input", 0, false, kRecordBytes, ERROR_INVALID_PARAMETER},
        {"short input", 15, false, kRecordBytes, ERROR_INVALID_PARAMETER},
        {"other GUID", 16, true, kRecordBytes, ERROR_INVALID_PARAMETER},
        {"no output", 16, false, 0, ERROR_INSUFFICIENT_BUFFER},
        {"short output", 16, false, kRecordBytes - 1, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const BadInterfaceRequest& bad : cases) {
        SCOPED_TRACE(bad.what);
        GUID guid = kInterfaceGuid;
        if (bad.bWrongGuid) {
            // One flipped bit in the last byte: a driver that compared just the leading fields
            // would accept this GUID.
            guid.Data4[7] ^= 1;
        }
        // The 8 bytes past the record catch a write beyond its end, and the 0xEE fill makes
        // written zeros visible.
        std::vector<BYTE> out(kRecordBytes + 8, 0xEE);
        EXPECT_FALSE(DeviceIoControl(m_hGpio, IOCTL_GPIO_GET_INTERFACE,
                                     bad.cbIn ? &guid : NULL, static_cast<DWORD>(bad.cbIn),
                                     bad.cbOut ? out.data() : NULL, static_cast<DWORD>(bad.cbOut),
                                     NULL, NULL));
        EXPECT_EQ(bad.dwError, GetLastError());
        EXPECT_EQ(std::vector<BYTE>(kRecordBytes + 8, 0xEE), out);  // nothing written
    }
}

TEST_F(GpioLineTest, RecordAndRequestsActOnTheSamePins)
{
    // Function calls and device requests take turns below, so a change made through one path is
    // undone through the other. Separate pin states behind the two would show up as a wrong level
    // or mode.
    const Record record = GetRecord();
    EXPECT_EQ(GPIO_MODE_INPUT, ce::GpioMode(kPin));
    ASSERT_TRUE(record.ConfigurePin()(record.Context(), kPin, GPIO_MODE_OUTPUT));
    EXPECT_EQ(GPIO_MODE_OUTPUT, ce::GpioMode(kPin));
    ASSERT_TRUE(Request(IOCTL_GPIO_SET_PIN, {kPin}));
    EXPECT_EQ(1, ce::GpioLevel(kPin));
    ASSERT_TRUE(record.ClearPin()(record.Context(), kPin));
    EXPECT_EQ(0, ce::GpioLevel(kPin));
    ASSERT_TRUE(record.SetPin()(record.Context(), kPin));
    EXPECT_EQ(1, ce::GpioLevel(kPin));
    ASSERT_TRUE(Request(IOCTL_GPIO_CLEAR_PIN, {kPin}));
    EXPECT_EQ(0, ce::GpioLevel(kPin));
    ASSERT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_INPUT}));
    EXPECT_EQ(GPIO_MODE_INPUT, ce::GpioMode(kPin));
    EXPECT_EQ(0, ce::GpioLevel(kPin + 1));  // other pins untouched
}

// A pin that is not an output keeps its latch off the line; making it an
// output shows the latch.
TEST_F(GpioLineTest, OnlyAnOutputDrivesTheLine)
{
    ce::test::StartJournal();
    // The pin is still an input here, so the set reaches just the latch: the journal gets
    // "gpio.latch" and the line stays 0.
    ASSERT_TRUE(Request(IOCTL_GPIO_SET_PIN, {kPin}));
    EXPECT_EQ(0, ce::GpioLevel(kPin));
    ASSERT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_OUTPUT}));
    EXPECT_EQ(1, ce::GpioLevel(kPin));
    ASSERT_TRUE(Request(IOCTL_GPIO_SET_PIN, {kPin}));  // a drive that keeps the level
    ASSERT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_INPUT}));
    EXPECT_EQ(0, ce::GpioLevel(kPin));
    // The last number of a "gpio.config" entry is the mode, 0 for output and 1 for input. The line
    // is written twice with 1: once when the output shows the latch, once for the repeated set.
    EXPECT_EQ(std::vector<std::string>({"gpio.latch 139 1", "gpio.config 139 0",
                                        "gpio.line 139 1", "gpio.line 139 1",
                                        "gpio.config 139 1", "gpio.line 139 0"}),
              PinJournal());
    const auto changes = ce::GpioLineJournal();
    // The three changes are the switch to output, the repeated set and the switch back to input.
    // The first set is absent because it did not reach the line.
    ASSERT_EQ(3u, changes.size());
    EXPECT_EQ(1, changes[0].level);
    EXPECT_EQ(1, changes[1].level);
    EXPECT_EQ(0, changes[2].level);
    // Less-or-equal, since two changes may fall within the same microsecond.
    EXPECT_LE(changes[0].usec, changes[1].usec);
    EXPECT_LE(changes[1].usec, changes[2].usec);
}

struct BadPinRequest {
    const char* what;
    DWORD dwCode;
    std::vector<DWORD> args;
    DWORD dwError;
};

TEST_F(GpioLineTest, BadRequestsFailWithoutTouchingAPin)
{
    // The pin count is itself the first number out of range, as pins start at 0. Configuring needs
    // two DWORDs, so a lone pin fails as a missing mode.
    const BadPinRequest cases[] = {
        {"pin beyond the bank", IOCTL_GPIO_SET_PIN, {ce::kGpioPinCount}, ERROR_INVALID_PARAMETER},
        {"no pin", IOCTL_GPIO_CLEAR_PIN, {}, ERROR_INVALID_PARAMETER},
        {"no mode", IOCTL_GPIO_CONFIGURE_PIN, {kPin}, ERROR_INVALID_PARAMETER},
        {"unknown mode", IOCTL_GPIO_CONFIGURE_PIN, {kPin, 7}, ERROR_INVALID_PARAMETER},
        {"unknown code", 0x00220C08, {kPin}, ERROR_NOT_SUPPORTED},
    };
    // Started before the requests, so that the empty pin journal afterwards proves that none of
    // them latched, configured or drove a pin.
    ce::test::StartJournal();
    for (const BadPinRequest& bad : cases) {
        SCOPED_TRACE(bad.what);
        EXPECT_FALSE(Request(bad.dwCode, bad.args));
        EXPECT_EQ(bad.dwError, GetLastError());
    }
    EXPECT_TRUE(PinJournal().empty());
    const Record record = GetRecord();
    // The record's functions report failure by returning 0. They must check pin, mode and context
    // themselves, as these calls do not pass through DeviceIoControl.
    EXPECT_EQ(0u, record.SetPin()(record.Context(), ce::kGpioPinCount));
    EXPECT_EQ(0u, record.ConfigurePin()(record.Context(), kPin, 2));
    int other = 0;
    EXPECT_EQ(0u, record.SetPin()(&other, kPin));  // a context it did not hand out
    EXPECT_EQ(-1, ce::GpioLevel(ce::kGpioPinCount));
}

TEST_F(GpioLineTest, KnobsShapeTheRecord)
{
    // The four values are: refuse the interface request, the function slot to leave null, hand out
    // a null context, and the error for opening the device. Here ClearPin and the context go
    // missing while the request itself succeeds.
    ce::test::SetGpioFaults({false, ce::test::kGpioSlotClearPin, true, 0});
    Record record = GetRecord();
    EXPECT_EQ(nullptr, record.Context());
    EXPECT_NE(nullptr, record.SetPin());
    EXPECT_EQ(nullptr, record.ClearPin());
    EXPECT_NE(nullptr, record.ConfigurePin());

    ce::test::SetGpioFaults({true, 0, false, 0});
    EXPECT_FALSE(DeviceIoControl(m_hGpio, IOCTL_GPIO_GET_INTERFACE, (LPVOID)&kInterfaceGuid,
                                 sizeof(kInterfaceGuid), record.words, kRecordBytes, NULL, NULL));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_OUTPUT}));  // requests still work

    // The open error concerns new handles; m_hGpio was opened in SetUp, before the setting, and is
    // still closed in TearDown.
    ce::test::SetGpioFaults({false, 0, false, ERROR_DEV_NOT_EXIST});
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(TEXT("GIO1:"), 0, 0, NULL, 0, 0, NULL));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEV_NOT_EXIST), GetLastError());
}

TEST_F(GpioLineTest, ListenersSeeEveryLineEventInOrderUntilTheyEnd)
{
    std::vector<ce::GpioLineChange> seen;
    {
        // The inner block ends the subscription before the last clear, so that drive reaches the
        // journal but not the listener.
        ce::GpioLineSubscription subscription(
            [&seen](const ce::GpioLineChange& change) { seen.push_back(change); });
        ASSERT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_OUTPUT}));
        ASSERT_TRUE(Request(IOCTL_GPIO_CLEAR_PIN, {kPin}));
        ASSERT_TRUE(Request(IOCTL_GPIO_SET_PIN, {kPin}));
    }
    ASSERT_TRUE(Request(IOCTL_GPIO_CLEAR_PIN, {kPin}));
    // Configuring the output adds no event, because the latch is 0 and the line already reads 0.
    // The clear and the set are the two events seen, though the clear keeps the level.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(kPin, seen[0].dwPin);
    EXPECT_EQ(0, seen[0].level);
    EXPECT_EQ(1, seen[1].level);
    const auto journal = ce::GpioLineJournal();
    ASSERT_EQ(3u, journal.size());
    EXPECT_EQ(seen[1].usec, journal[1].usec);
}

TEST_F(GpioLineTest, AListenerMayEndItselfWhileCalled)
{
    int calls = 0;
    std::unique_ptr<ce::GpioLineSubscription> subscription;
    // The pointer is declared on its own first, so the callback can capture it by reference and
    // reset the very subscription that is calling it. The counter is raised before the reset, so
    // no capture is used afterwards.
    subscription = std::make_unique<ce::GpioLineSubscription>([&](const ce::GpioLineChange&) {
        ++calls;
        subscription.reset();
    });
    ASSERT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_OUTPUT}));
    ASSERT_TRUE(Request(IOCTL_GPIO_SET_PIN, {kPin}));
    ASSERT_TRUE(Request(IOCTL_GPIO_CLEAR_PIN, {kPin}));
    // The configuration leaves the line at 0 and calls nobody, the set makes the single call, and
    // the clear finds no listener.
    EXPECT_EQ(1, calls);
}

// Threads driving pins at once: every drive is one event, each pin's events
// stay in its thread's order, and listeners see exactly what the journal
// holds.
TEST_F(GpioLineTest, ConcurrentDrivesAreEachOneEvent)
{
    constexpr int kThreads = 4;
    constexpr int kDrives = 500;
    // The vector has no lock of its own, so the test relies on listener calls not overlapping,
    // even when the drives come from different threads.
    std::vector<ce::GpioLineChange> seen;
    ce::GpioLineSubscription subscription(
        [&seen](const ce::GpioLineChange& change) { seen.push_back(change); });
    const Record record = GetRecord();
    // Thread n drives pin n alone. The latches are 0, so these configurations add no events and
    // the total is exactly 4 * 500 = 2000.
    for (DWORD pin = 0; pin < kThreads; ++pin) {
        ASSERT_TRUE(record.ConfigurePin()(record.Context(), pin, GPIO_MODE_OUTPUT));
    }
    std::vector<std::thread> threads;
    for (DWORD pin = 0; pin < kThreads; ++pin) {
        threads.emplace_back([&record, pin] {
            // Even rounds clear and odd rounds set, so the level of drive i is i % 2. The check at
            // the end rebuilds this sequence for each pin.
            for (int i = 0; i < kDrives; ++i) {
                (i % 2 ? record.SetPin() : record.ClearPin())(record.Context(), pin);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto journal = ce::GpioLineJournal();
    // This needs a journal limit of at least 2000; with a smaller one the oldest drives would be
    // gone and the count would fail.
    ASSERT_EQ(static_cast<size_t>(kThreads * kDrives), journal.size());
    ASSERT_EQ(journal.size(), seen.size());
    int next[kThreads] = {};
    for (size_t i = 0; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i].dwPin, seen[i].dwPin);
        EXPECT_EQ(journal[i].usec, seen[i].usec);
        // The counter belongs to the event's pin, so threads may interleave freely, but a lost,
        // doubled or swapped drive within a pin breaks the 0, 1, 0, 1 pattern.
        EXPECT_EQ(next[journal[i].dwPin]++ % 2, journal[i].level);
    }
}

// The journal keeps the newest changes and forgets the oldest, so a host
// that pulses the reset line at every open does not grow with its opens.
TEST_F(GpioLineTest, TheLineJournalKeepsTheNewestChanges)
{
    constexpr size_t kDropped = 100;
    const Record record = GetRecord();
    // Without this the sets would stay in the latches and add nothing to the line journal.
    for (DWORD pin = 0; pin < ce::kGpioPinCount; ++pin) {
        ASSERT_TRUE(record.ConfigurePin()(record.Context(), pin, GPIO_MODE_OUTPUT));
    }
    // Drive i goes to pin i % 256: the pin says which drive a change was.
    for (size_t i = 0; i < ce::kGpioLineJournalLimit + kDropped; ++i) {
        record.SetPin()(record.Context(), static_cast<DWORD>(i % ce::kGpioPinCount));
    }
    const auto journal = ce::GpioLineJournal();
    ASSERT_EQ(ce::kGpioLineJournalLimit, journal.size());
    for (size_t i = 0; i < journal.size(); ++i) {
        // The first 100 drives are forgotten, so entry 0 is drive 100 on pin 100, and entry 156 is
        // drive 256, back on pin 0.
        ASSERT_EQ((kDropped + i) % ce::kGpioPinCount, journal[i].dwPin) << "change " << i;
    }
}

TEST_F(GpioLineTest, ResetPlatformBringsThePinsBackAndKeepsTheDevice)
{
    ASSERT_TRUE(Request(IOCTL_GPIO_CONFIGURE_PIN, {kPin, GPIO_MODE_OUTPUT}));
    ASSERT_TRUE(Request(IOCTL_GPIO_SET_PIN, {kPin}));
    // Set last, because the reset must clear the fault settings as well as the pins.
    ce::test::SetGpioFaults({true, 0, false, 0});
    ce::test::ResetPlatform();
    EXPECT_EQ(0, ce::GpioLevel(kPin));
    EXPECT_EQ(GPIO_MODE_INPUT, ce::GpioMode(kPin));
    EXPECT_TRUE(ce::GpioLineJournal().empty());
    GetRecord();  // the refusal is gone
    // Opened while m_hGpio from SetUp is still open, so the device must both survive the reset and
    // accept a second handle.
    HANDLE hAgain = CreateFileW(TEXT("GIO1:"), 0, 0, NULL, 0, 0, NULL);
    EXPECT_NE(INVALID_HANDLE_VALUE, hAgain);
    CloseHandle(hAgain);
}

}  // namespace
