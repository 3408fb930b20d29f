/*
 * Builds the surroundings in which each test runs the driver: a simulated controller behind a
 * pseudo-terminal registered as COM2:, a stack device BTD0:, a temporary file root, and module
 * globals in their initial state. SetUp connects these before a test opens the link. TearDown
 * closes the link, waits for threads the driver started, and only then destroys what those threads
 * may still use. The other helpers pack and unpack packet buffers and filter the log, the journal
 * and the usage records for assertions.
 */
#include "hci_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ce/host/event_log.h"
#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/serial.h"
#include "device/qzv_stream.h"
#include "frame/registry_params.h"
#include "support/driver_pauses.h"

namespace hci_test {
namespace {

constexpr DWORD kResetPin = 139;
constexpr char16_t kTransportKey[] = u"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1";

// The simulator's default version names this script; a header alone is a
// script that does nothing.
void WriteEmptyScript(const std::string& root)
{
    std::filesystem::create_directories(root + "/Windows");
    std::ofstream out(root + "/Windows/qzv48_6.6.15.bts", std::ios::binary);
    // The 28 bytes after the four letters are zero through aggregate initialisation, so all 32
    // bytes written are defined.
    const char header[32] = {'B', 'T', 'S', 'B'};
    out.write(header, sizeof(header));
}

// Both null and INVALID_HANDLE_VALUE count as nothing to close, because the globals differ in
// their initial value. Storing hInitial afterwards makes a second call harmless: it finds no
// handle to close.
void CloseModuleHandle(HANDLE* ph, HANDLE hInitial)
{
    HANDLE h = static_cast<HANDLE>(SHARED_GETP(*ph));
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    SHARED_SETP(*ph, hInitial);
}

// The module globals as a fresh load leaves them; g_hci keeps its
// transport bookkeeping, which must go on counting across connections.
void ResetDriverGlobals()
{
    CloseModuleHandle(&g_hBtd, INVALID_HANDLE_VALUE);
    CloseModuleHandle(&g_hHardwareChangeEvent, INVALID_HANDLE_VALUE);
    CloseModuleHandle(&g_hScanEvent, nullptr);
    CloseModuleHandle(&g_hBatteryLowEvent, nullptr);
    CloseModuleHandle(&g_hci.hControllerFreeEvent, nullptr);
    SHARED_SET(g_bTestMode, 0);
    g_bLowBattery = 0;
    g_dwOnTick = 0;
    g_wOnTimeSeconds = 0;
    g_dwModelNumber = 0;
    g_szBdAddr[0] = 0;
    SHARED_SET(g_hci.fRecovering, 0);
}

}  // namespace

BOOL StackDevice::IoControl(DWORD, DWORD dwCode, void*, DWORD, void*, DWORD, DWORD* pcbReturned)
{
    // The callbacks are copied under the lock and called without it. An action may take long,
    // closing and reopening the link, while the test polls Completed(), which needs the same
    // mutex. A command is in m_commands on arrival but in m_completed only when its action has
    // returned or it was refused.
    std::function<void(DWORD)> action;
    std::function<bool(DWORD)> refuses;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(dwCode);
        action = m_action;
        refuses = m_refuses;
    }
    if (pcbReturned != nullptr) {
        *pcbReturned = 0;
    }
    if (refuses && refuses(dwCode)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completed.push_back(dwCode);
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (action) {
        action(dwCode);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completed.push_back(dwCode);
    return TRUE;
}

// Passing nullptr removes the action. A command already inside IoControl keeps its own copy and
// still runs the old one to its end.
void StackDevice::OnCommand(std::function<void(DWORD)> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_action = std::move(action);
}

void StackDevice::RefuseWhen(std::function<bool(DWORD)> refuses)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuses = std::move(refuses);
}

std::vector<DWORD> StackDevice::Commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::vector<DWORD> StackDevice::Completed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completed;
}

// desc.pData points into the storage of bytes, so bytes must not be reallocated while desc is in
// use.
StackBuffer::StackBuffer(size_t cbSize, uint8_t fill) : bytes(cbSize, fill)
{
    desc.cbSize = static_cast<LONG>(cbSize);
    desc.pData = bytes.data();
}

// Leaves room free bytes in front of the packet. A 3-byte packet with room 4 gives cbSize 7,
// iStart 4 and iEnd 7, and Window() returns the 3 bytes again.
StackBuffer StackBuffer::Holding(const Bytes& packet, LONG room)
{
    StackBuffer buffer(packet.size() + room);
    std::memcpy(buffer.bytes.data() + room, packet.data(), packet.size());
    buffer.desc.iStart = room;
    buffer.desc.iEnd = room + static_cast<LONG>(packet.size());
    return buffer;
}

Bytes StackBuffer::Window() const
{
    return Bytes(bytes.begin() + desc.iStart, bytes.begin() + desc.iEnd);
}

void HciTest::SetUp()
{
    ce::test::ResetPlatform();
    ce::SetDebugSinkNone();
    ce::test::SetFastSleep(true);
    qzv::test::PrepareDriverPauses();
    ResetDriverGlobals();

    std::string pattern = (std::filesystem::temp_directory_path() / "qzv-hci-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    WriteEmptyScript(m_root);
    ce::SetFileRoot(m_root);

    m_controller = std::make_unique<sim::Controller>();
    m_link = std::make_unique<sim::PtyLink>(*m_controller);
    ASSERT_TRUE(ce::SetSerialPortPath("COM2:", m_link->SlavePath()));
    // The subscription keeps a bare pointer to the controller and so must be destroyed before it,
    // as TearDown does.
    sim::Controller* pController = m_controller.get();
    m_resetWire = std::make_unique<ce::GpioLineSubscription>(
        [pController](const ce::GpioLineChange& change) {
            if (change.dwPin == kResetPin) {
                pController->SetResetLine(change.level != 0);
            }
        });

    ASSERT_TRUE(ce::SetRegString(HKEY_LOCAL_MACHINE, kTransportKey, u"Name", u"COM2:"));
    SetTransportValue(u"ResetGpio", kResetPin);
    SetTransportValue(u"DriverTimeout", 2000);
    SetTransportValue(u"WriteTimeout", 5000);
    SetModel("4420", 2);

    m_stack = std::make_shared<StackDevice>();
    ASSERT_TRUE(ce::RegisterDevice("BTD0:", m_stack));
    // The fixture's own auto-reset handle, closed separately in TearDown. The battery event below
    // is manual-reset and belongs to the driver global, so it must be created after
    // ResetDriverGlobals, which would close it.
    m_hHardwareChange = CreateEventW(nullptr, FALSE, FALSE, HARDWARE_CHANGE_EVENT_NAME);
    g_hBatteryLowEvent = CreateEventW(nullptr, TRUE, FALSE, BATTERY_LOW_EVENT_NAME);

    // Clearing the records and starting the capture last keeps the output of the set-up out of
    // what tests count.
    ce::test::ClearEventLogRecords();
    m_log = std::make_unique<ce::DebugCapture>();
}

void HciTest::TearDown()
{
    if (HasFailure()) {
        // The driver's own account of what happened, for the failure report.
        for (const std::string& line : m_log->Lines()) {
            std::fprintf(stderr, "  | %s", line.c_str());
        }
    }
    // The callbacks go before the close, since they may refer to locals of the test body, which
    // has already returned.
    m_stack->OnCommand(nullptr);
    m_stack->RefuseWhen(nullptr);
    CloseAll();
    // Threads the driver started on its own end by themselves: a recovery
    // clears fRecovering, a scan timer withdraws the driver's own mark.
    EXPECT_TRUE(WaitUntil([] { return SHARED_GET(g_hci.fRecovering) == 0; }));
    // Polls with a zero time-out until the event is unset or its data is no longer 1.
    // ResetDriverGlobals closes this handle, so the wait must come first.
    HANDLE hScan = static_cast<HANDLE>(SHARED_GETP(g_hScanEvent));
    if (hScan != nullptr) {
        EXPECT_TRUE(WaitUntil([hScan] {
            return WaitForSingleObject(hScan, 0) != WAIT_OBJECT_0 || GetEventData(hScan) != 1;
        }));
    }
    CloseAll();  // a recovery may have reopened the connection
    ResetDriverGlobals();
    if (m_hHardwareChange != nullptr) {
        CloseHandle(m_hHardwareChange);
    }
    m_resetWire.reset();
    m_link.reset();
    m_controller.reset();
    m_log.reset();
    ce::UnregisterDevice("BTD0:");
    ce::test::SetFastSleep(false);
    qzv::test::ForgetDriverPauses();
    ce::test::ResetPlatform();
    std::error_code ignored;
    // The error_code overload does not throw, so a directory that cannot be removed does not fail
    // the test.
    std::filesystem::remove_all(m_root, ignored);
}

// A failed ASSERT here returns from this helper only; the calling test goes on.
void HciTest::Open()
{
    ASSERT_EQ(HCI_OpenConnection(), 1);
    ASSERT_EQ(SHARED_GET(g_hci.opened), 1u);
}

// Test mode must be off first, or HCI_CloseConnection would keep the connection. Checking hUart as
// well catches a port handle left while opened is 0. With neither set nothing is called, so
// repeated calls are harmless.
void HciTest::CloseAll()
{
    SHARED_SET(g_bTestMode, 0);
    if (SHARED_GET(g_hci.opened) != 0 || SHARED_GETP(g_hci.hUart) != nullptr) {
        HCI_CloseConnection();
    }
}

// Returns the first line containing the text and everything after it, or an empty list when no
// line matches.
std::vector<std::string> HciTest::LinesFrom(const std::string& from) const
{
    std::vector<std::string> lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(from) != std::string::npos) {
            return std::vector<std::string>(lines.begin() + i, lines.end());
        }
    }
    return {};
}

// Matches part of the arguments: "10" would also count a Sleep of "100". JournalExact compares the
// whole string and keeps the two apart.
size_t HciTest::JournalCount(const std::string& op, const std::string& args)
{
    size_t count = 0;
    for (const auto& entry : ce::test::Journal(op)) {
        if (entry.args.find(args) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

size_t HciTest::JournalExact(const std::string& op, const std::string& args)
{
    size_t count = 0;
    for (const auto& entry : ce::test::Journal(op)) {
        if (entry.args == args) {
            ++count;
        }
    }
    return count;
}

void HciTest::SetModel(const std::string& model, DWORD dwRevision)
{
    ASSERT_TRUE(ce::SetOemModelNumber(model));
    ce::SetOemHardwareRevision(dwRevision);
}

void HciTest::SetTransportValue(const std::u16string& name, DWORD value)
{
    ASSERT_TRUE(ce::SetRegDword(HKEY_LOCAL_MACHINE, kTransportKey, name, value));
}

// The handle passes to g_hScanEvent, and TearDown closes it through ResetDriverGlobals. A second
// call in one test would lose the first handle.
void HciTest::CreateScanEvent()
{
    HANDLE hScan = CreateEventW(nullptr, TRUE, FALSE, SCAN_EVENT_NAME);
    ASSERT_NE(hScan, nullptr);
    SHARED_SETP(g_hScanEvent, hScan);
}

int HciTest::Read(StackBuffer& buffer, DWORD* pdwType)
{
    return HCI_ReadPacket(pdwType, &buffer.desc);
}

// The command carries no packet type byte, as the type is a separate argument. The opcode comes
// low byte first: {0x03, 0x0C, 0x00} is opcode 0x0C03 with no parameters.
int HciTest::WriteCommand(const Bytes& command)
{
    StackBuffer buffer = StackBuffer::Holding(command);
    return HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc);
}

std::vector<DWORD> UsageRecordSeconds()
{
    std::vector<DWORD> seconds;
    for (const auto& record : ce::test::EventLogRecords()) {
        // The size check guards the memcpy below, which reads a whole USAGE_TIME_RECORD. Records
        // with another id or size are skipped, and the rest keep their log order.
        if (record.wId == USAGE_TIME_EVENT_ID && record.data.size() == sizeof(USAGE_TIME_RECORD)) {
            USAGE_TIME_RECORD usage;
            std::memcpy(&usage, record.data.data(), sizeof(usage));
            seconds.push_back(usage.dwSeconds);
        }
    }
    return seconds;
}

}  // namespace hci_test
