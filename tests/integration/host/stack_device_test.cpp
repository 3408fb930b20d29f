// BTD0: as the driver uses it, in process: the service commands reach a
// Stack whose entry points are a small fake driver written here, so each
// stop and start can be checked call by call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <windows.h>

#include "ce/host/testing.h"
#include "ce/services.h"
#include "host/lib/stack.h"
#include "host/lib/stack_device.h"

namespace {

using qzv::host::Bytes;

// The fake driver: entry points are plain functions, so its state is too.
struct FakeDriver {
    std::mutex mutex;
    // Notified when an answer is queued and when the connection closes, the two events FakeRead
    // waits for.
    std::condition_variable changed;
    bool open = false;
    bool refuseOpen = false;
    int opens = 0;
    int closes = 0;
    std::deque<Bytes> toDeliver;
    // Each packet as it would look on the wire, with its type byte in front.
    std::vector<Bytes> written;
};
// Plain functions carry no object, so they reach the current test's driver through this pointer.
// It is valid from SetUp until TearDown has destroyed the stack.
FakeDriver* g_pFake = nullptr;

int FakeOpen()
{
    std::lock_guard<std::mutex> lock(g_pFake->mutex);
    // A refused open returns 0 and is not counted in opens.
    if (g_pFake->refuseOpen) {
        return 0;
    }
    g_pFake->open = true;
    ++g_pFake->opens;
    return 1;
}

void FakeClose()
{
    std::lock_guard<std::mutex> lock(g_pFake->mutex);
    g_pFake->open = false;
    ++g_pFake->closes;
    // Wakes a FakeRead that is blocked waiting for a packet, so that it can return 0; without this
    // a reader would stay blocked after the close.
    g_pFake->changed.notify_all();
}

// Every command is answered at once with a Command Complete, status 0.
int FakeWrite(DWORD dwType, PACKET_BUFFER* pBuffer)
{
    std::lock_guard<std::mutex> lock(g_pFake->mutex);
    if (!g_pFake->open) {
        return 0;
    }
    // The buffer holds the packet without its type, between iStart and iEnd. A Reset arrives as
    // type 1 with 03 0C 00 and is recorded as 01 03 0C 00.
    Bytes packet{static_cast<uint8_t>(dwType)};
    packet.insert(packet.end(), pBuffer->pData + pBuffer->iStart, pBuffer->pData + pBuffer->iEnd);
    // Puts the type byte into the room in front of the packet and moves iStart back, so the
    // caller's buffer comes back changed. It needs at least one free byte before iStart.
    pBuffer->pData[--pBuffer->iStart] = static_cast<uint8_t>(dwType);
    g_pFake->written.push_back(packet);
    if (dwType == 1) {
        // The four parameter bytes are the number of commands allowed, the opcode copied from the
        // command, low byte first, and the status.
        Bytes complete{0x04, 0x0E, 4, 1, packet[1], packet[2], 0x00};
        // Opcode 0x1009, Read BD ADDR, also returns an address: six bytes, lowest first, which
        // read 00:1A:7D:DA:71:13. The parameter length grows from 4 to 10 to match.
        if (packet[1] == 0x09 && packet[2] == 0x10) {
            complete.insert(complete.end(), {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00});
            complete[2] = 10;
        }
        g_pFake->toDeliver.push_back(complete);
        g_pFake->changed.notify_all();
    }
    return 1;
}

int FakeRead(DWORD* pdwType, PACKET_BUFFER* pBuffer)
{
    std::unique_lock<std::mutex> lock(g_pFake->mutex);
    // The predicate is tested before sleeping and after each wake-up, so an answer queued earlier
    // is not missed. A close wins over queued answers, which then stay in the queue.
    g_pFake->changed.wait(lock, [] { return !g_pFake->open || !g_pFake->toDeliver.empty(); });
    if (!g_pFake->open) {
        return 0;
    }
    Bytes packet = g_pFake->toDeliver.front();
    g_pFake->toDeliver.pop_front();
    // The packet is copied with its type byte at offset 3, so the part after the type starts at 4.
    // A Command Complete of 7 bytes fills offsets 3 to 9 and gives iStart 4 and iEnd 10.
    std::copy(packet.begin(), packet.end(), pBuffer->pData + 3);
    pBuffer->iStart = 4;
    pBuffer->iEnd = 3 + static_cast<LONG>(packet.size());
    *pdwType = packet[0];
    return 1;
}

int FakeParameters(TRANSPORT_PARAMETERS*) { return 1; }
int FakeSetCallback(PFN_HCI_CALLBACK) { return 0; }

class StackDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::test::ResetPlatform();
        g_pFake = &m_fake;
        qzv::host::HciEntryPoints entry;
        entry.pfnOpenConnection = FakeOpen;
        entry.pfnCloseConnection = FakeClose;
        entry.pfnWritePacket = FakeWrite;
        entry.pfnReadPacket = FakeRead;
        entry.pfnReadHciParameters = FakeParameters;
        entry.pfnSetCallback = FakeSetCallback;
        m_stack = std::make_unique<qzv::host::Stack>(entry, m_tap);
        std::string error;
        m_registration = qzv::host::StackDeviceRegistration::Register(*m_stack, &error);
        ASSERT_NE(m_registration, nullptr) << error;
        // As the driver opens it: once, kept across closes.
        m_hBtd = CreateFileW(u"BTD0:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(m_hBtd, INVALID_HANDLE_VALUE);
        m_hHardwareChange = OpenEventW(EVENT_ALL_ACCESS, FALSE, qzv::host::kHardwareChangeEventName);
        ASSERT_NE(m_hHardwareChange, nullptr);
    }
    void TearDown() override
    {
        // The order matters: the stack is shut down first, the registration made from it goes
        // next, and the stack itself is destroyed before g_pFake is cleared, because its entry
        // points use that pointer. One test has already called Shutdown by then, so a second call
        // must do no harm.
        m_stack->Shutdown();
        m_registration.reset();
        CloseHandle(m_hBtd);
        CloseHandle(m_hHardwareChange);
        m_stack.reset();
        g_pFake = nullptr;
        ce::test::ResetPlatform();
    }
    void BringUp()
    {
        std::string error;
        qzv::host::BringUpFailure failure;
        ASSERT_TRUE(m_stack->BringUp(&error, &failure)) << error;
    }
    // The default input is the service name in 16-bit characters with its terminator: 5 characters
    // of 2 bytes make 10.
    BOOL Service(DWORD dwCode, const void* pIn = u"card", DWORD cbIn = 10)
    {
        return DeviceIoControl(m_hBtd, dwCode, const_cast<void*>(pIn), cbIn, nullptr, 0, nullptr, nullptr);
    }
    Bytes LastWritten()
    {
        std::lock_guard<std::mutex> lock(m_fake.mutex);
        return m_fake.written.empty() ? Bytes() : m_fake.written.back();
    }

    FakeDriver m_fake;
    // Declared before m_stack, which is constructed with it, so that it is destroyed after the
    // stack.
    qzv::host::PacketTap m_tap;
    std::unique_ptr<qzv::host::Stack> m_stack;
    std::unique_ptr<qzv::host::StackDeviceRegistration> m_registration;
    HANDLE m_hBtd = INVALID_HANDLE_VALUE;
    HANDLE m_hHardwareChange = nullptr;
};

TEST_F(StackDeviceTest, StopClosesThenSignalsStartReopensResetsAndIsReadyAgain)
{
    BringUp();
    ASSERT_EQ(Service(IOCTL_SERVICE_STOP), TRUE);
    EXPECT_EQ(m_fake.closes, 1);
    EXPECT_EQ(m_stack->Gate().GetState(), qzv::host::TransportGate::State::kDown);
    // This wait also consumes the signal, which is what lets the last check of the test show that
    // the start did not set it again.
    EXPECT_EQ(WaitForSingleObject(m_hHardwareChange, 0), WAIT_OBJECT_0);

    ASSERT_EQ(Service(IOCTL_SERVICE_START), TRUE);
    // One open from BringUp and one from the start command.
    EXPECT_EQ(m_fake.opens, 2);
    EXPECT_EQ(LastWritten(), (Bytes{0x01, 0x03, 0x0C, 0x00}));  // the stack's Reset
    EXPECT_TRUE(m_stack->Gate().Ready());
    EXPECT_EQ(m_stack->Send({0x01, 0x14, 0x0C, 0x00}, std::chrono::seconds(5)), qzv::host::Stack::SendResult::kSent);
    // No change of its own: the hardware-change signal belongs to stops.
    EXPECT_EQ(WaitForSingleObject(m_hHardwareChange, 0), WAIT_TIMEOUT);
}

TEST_F(StackDeviceTest, RepeatedCommandsChangeNothingMore)
{
    BringUp();
    ASSERT_EQ(Service(IOCTL_SERVICE_START), TRUE);  // open already
    EXPECT_EQ(m_fake.opens, 1);
    ASSERT_EQ(Service(IOCTL_SERVICE_STOP), TRUE);
    ASSERT_EQ(Service(IOCTL_SERVICE_STOP), TRUE);  // closed already; still signals
    EXPECT_EQ(m_fake.closes, 1);
    EXPECT_EQ(WaitForSingleObject(m_hHardwareChange, 0), WAIT_OBJECT_0);
}

TEST_F(StackDeviceTest, StartThatCannotOpenFails)
{
    BringUp();
    ASSERT_EQ(Service(IOCTL_SERVICE_STOP), TRUE);
    m_fake.refuseOpen = true;
    // Clears the thread's last error, so the value checked below must come from this request and
    // not from an earlier call.
    SetLastError(0);
    EXPECT_EQ(Service(IOCTL_SERVICE_START), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    m_fake.refuseOpen = false;
    EXPECT_EQ(Service(IOCTL_SERVICE_START), TRUE);  // the next start tries again
    EXPECT_TRUE(m_stack->Gate().Ready());
}

struct BadRequest {
    const char* name;
    DWORD dwCode;
    const void* pIn;
    DWORD cbIn;
    DWORD dwError;
};

void PrintTo(const BadRequest& r, std::ostream* os)
{
    *os << r.name;
}

// Adds the request as a parameter to the full fixture, so each refusal is tried against a stack
// that is up.
class StackDeviceRequestTest : public StackDeviceTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(StackDeviceRequestTest, IsRefusedAndLeavesTheTransportUp)
{
    BringUp();
    SetLastError(0);
    EXPECT_EQ(Service(GetParam().dwCode, GetParam().pIn, GetParam().cbIn), FALSE);
    EXPECT_EQ(GetLastError(), GetParam().dwError);
    EXPECT_EQ(m_fake.closes, 0);
    EXPECT_TRUE(m_stack->Gate().Ready());
}

// Each request has one thing wrong. OtherCode carries valid input, NoTerminator passes 8 bytes and
// so cuts off the final zero character, and OtherService has the right length but another name.
INSTANTIATE_TEST_SUITE_P(
    Requests, StackDeviceRequestTest,
    ::testing::Values(BadRequest{"OtherCode", 0x01040000, u"card", 10, ERROR_NOT_SUPPORTED},
                      BadRequest{"NoTerminator", IOCTL_SERVICE_STOP, u"card", 8, ERROR_INVALID_PARAMETER},
                      BadRequest{"OtherService", IOCTL_SERVICE_STOP, u"cart", 10, ERROR_INVALID_PARAMETER},
                      BadRequest{"NoInput", IOCTL_SERVICE_STOP, nullptr, 0, ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver keeps its handle longer than the stack lives: once the stack
// is gone, a late command fails instead of reaching it.
TEST_F(StackDeviceTest, CommandAfterTheStackWentFails)
{
    BringUp();
    m_stack->Shutdown();
    // Only the registration goes; m_hBtd stays open, so the command below still has a handle to
    // travel through and must fail with ERROR_DEV_NOT_EXIST.
    m_registration.reset();
    SetLastError(0);
    EXPECT_EQ(Service(IOCTL_SERVICE_STOP), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
}

}  // namespace
