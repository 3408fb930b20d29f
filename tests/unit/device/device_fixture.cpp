/*
 * Prepares each device test on top of the stack-side fixture and gathers what the stack is told
 * into one ordered trace. The registered callback and the command handler installed in SetUp both
 * go through Note, which appends under a mutex, so entries from several threads keep one order.
 * The power bookkeeping is global to the process and is therefore reset both before and after each
 * test. The byte helpers build the buffers that tests pass in or expect back.
 */
#include "device_fixture.h"

#include <mutex>

namespace device_test {
namespace {

std::mutex g_traceMutex;
std::vector<std::string> g_trace;

int RecordCallback(DWORD dwEvent, LPVOID)
{
    DeviceTest::Note("callback " + std::to_string(dwEvent));
    return 0;
}

// What a fresh load leaves of the power bookkeeping.
void ResetPowerState()
{
    SHARED_SET(g_hci.dwPowerState, D0);
    SHARED_SETP(g_hci.pfnCallback, nullptr);
    SHARED_SET(g_bCardStopped, 0);
}

}  // namespace

Bytes Word(DWORD dw)
{
    // Low byte first: 0x12345678 becomes 78 56 34 12.
    return Bytes{static_cast<uint8_t>(dw), static_cast<uint8_t>(dw >> 8),
                 static_cast<uint8_t>(dw >> 16), static_cast<uint8_t>(dw >> 24)};
}

Bytes Filler(size_t n)
{
    return Bytes(n, 0xA5);
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes WideText(const std::u16string& text)
{
    Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void DeviceTest::SetUp()
{
    // The base comes first because it has to provide m_stack before the handler below can be
    // installed.
    HciTest::SetUp();
    ResetPowerState();
    ClearTrace();
    m_stack->OnCommand([](DWORD dwCode) {
        Note(dwCode == IOCTL_SERVICE_STOP    ? "stop"
             : dwCode == IOCTL_SERVICE_START ? "start"
                                             : "other");
    });
}

void DeviceTest::TearDown()
{
    HciTest::TearDown();
    // Reset last, so that nothing the base's teardown leaves in these globals reaches the next
    // test.
    ResetPowerState();
}

void DeviceTest::OpenStackDevice(bool withHardwareChange)
{
    HANDLE hBtd = CreateFileW(TEXT("BTD0:"), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    // A failed assertion leaves only this helper; the calling test runs on unless it checks for a
    // fatal failure.
    ASSERT_NE(hBtd, INVALID_HANDLE_VALUE);
    SHARED_SETP(g_hBtd, hBtd);
    HANDLE hChange = nullptr;
    if (withHardwareChange) {
        hChange = OpenEventW(EVENT_ALL_ACCESS, FALSE, HARDWARE_CHANGE_EVENT_NAME);
        ASSERT_NE(hChange, nullptr);
    }
    SHARED_SETP(g_hHardwareChangeEvent, hChange);
}

void DeviceTest::RegisterCallback()
{
    HCI_SetCallback(&RecordCallback);
}

std::vector<std::string> DeviceTest::Trace()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // noting.
    return g_trace;
}

void DeviceTest::Note(const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace.push_back(what);
}

void DeviceTest::ClearTrace()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace.clear();
}

}  // namespace device_test
