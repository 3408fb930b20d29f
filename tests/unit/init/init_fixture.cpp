/*
 * Builds the world one test runs in and takes it down again. SetUp makes a temporary file root,
 * starts the simulator and ties the name COM2: to its pseudo-terminal; Open then opens that name,
 * fills g_hci and starts the dispatch thread on it. The thread shares g_hci with the test until
 * Close has waited for its end, so fields such as the script pattern are set before the code under
 * test reads them. Open restarts the journal as its last step, which keeps its own CreateFileW
 * call out of what the tests and Sleeps later read.
 */
#include "init_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ce/host/serial.h"
#include "ce/host/testing.h"
#include "frame/lifecycle.h"
#include "script_image.h"
#include "script_text.h"
#include "transport/transport.h"
#include "support/driver_pauses.h"

namespace qzv::init_test {

void InitTest::SetUp()
{
    ce::test::ResetPlatform();
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a modifiable string, and the root is taken from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qzv-init-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    std::filesystem::create_directory(m_root + "/Windows");
    ce::SetFileRoot(m_root);

    m_controller = std::make_unique<sim::Controller>();
    m_link = std::make_unique<sim::PtyLink>(*m_controller);
    ASSERT_TRUE(ce::SetSerialPortPath("COM2:", m_link->SlavePath()));

    ce::test::SetFastSleep(true);
    qzv::test::PrepareDriverPauses();
    ce::SetDebugSinkNone();
    m_log = std::make_unique<ce::DebugCapture>();

    ClearContext();
    // The context only borrows these buffers from the fixture's strings. They are set after
    // ClearContext, which would null them, and TearDown clears them again before the strings die.
    g_hci.Name = m_name.data();
    g_hci.Script = m_pattern.data();
    g_hci.DriverTimeout = 1000;
    // Only the close's cancel request waits this long, when the dispatch
    // thread holds a packet nobody reads.
    g_hci.WriteTimeout = 200;
}

void InitTest::TearDown()
{
    // Does nothing when the test has closed the connection itself. It has to run while the link
    // still exists, since the dispatch thread may be using the port.
    Close();
    // A recovery started by a failed write ends by clearing fRecovering.
    EXPECT_TRUE(WaitUntil([] { return SHARED_GET(g_hci.fRecovering) == 0; }));
    // The link was built on the controller and so goes before it.
    m_link.reset();
    m_controller.reset();
    m_log.reset();
    ce::test::SetFastSleep(false);
    qzv::test::ForgetDriverPauses();
    ce::test::ResetPlatform();
    std::error_code ignored;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    ClearContext();
}

// Zeroes the context but for the transport's posting counters, which keep
// counting across connections as they do in the driver.
void InitTest::ClearContext()
{
    HCI_CONTEXT kept = g_hci;
    g_hci = HCI_CONTEXT{};
    g_hci.dwRequestPosting = kept.dwRequestPosting;
    g_hci.dwReadPosting = kept.dwReadPosting;
    g_hci.dwReleaseCount = kept.dwReleaseCount;
    g_hci.dwGeneration = kept.dwGeneration;
}

void InitTest::SetPattern(const std::u16string& pattern)
{
    // The assignment may move the string's storage, so the context's pointer is taken anew.
    m_pattern = pattern;
    g_hci.Script = m_pattern.data();
}

void InitTest::Open(DWORD dwSleepState)
{
    g_hci.hUart = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(g_hci.hUart, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(PurgeComm(g_hci.hUart, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));

    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 115200;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fAbortOnError = 1;
    dcb.XonLim = 3000;
    dcb.XoffLim = 9000;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    ASSERT_TRUE(SetCommState(g_hci.hUart, &dcb));
    // A write may take 1 ms for each byte plus 100 ms: a five-byte command gets 105 ms.
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 0, 1, 100};
    ASSERT_TRUE(SetCommTimeouts(g_hci.hUart, &timeouts));
    SetCommMask(g_hci.hUart, EV_RXCHAR);

    g_hci.dwSleepState = dwSleepState;
    InitializeCriticalSection(&g_hci.csRequest);
    InitializeCriticalSection(&g_hci.csRead);
    // Auto-reset events, not signalled at first: one signal lets one waiter through and is then
    // used up.
    g_hci.hReadBufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_hci.hReadPacketEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_hci.hRequestDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(g_hci.hReadBufferEvent && g_hci.hReadPacketEvent && g_hci.hRequestDoneEvent);
    g_hci.fStopThread = 0;
    // The stop flag, the link and its phase have to be in place before CreateThread, because the
    // new thread may run at once.
    BeginLink();
    SetLinkPhase(LINK_OPEN);
    g_hci.hDispatchThread = CreateThread(nullptr, 0, DispatchThread, &g_hci, 0, nullptr);
    ASSERT_NE(g_hci.hDispatchThread, nullptr);
    g_hci.opened = 1;
    m_open = true;
    ce::test::StartJournal();
}

// The teardown of HCI_CloseConnection: release waiters, withdraw a posted
// read, stop the thread, close the port, wait for the thread.
void InitTest::Close()
{
    if (!m_open) {
        return;
    }
    m_open = false;
    SetLinkPhase(LINK_CLOSING);
    ReleaseWaiters(&g_hci);
    ExecuteRequest(&g_hci, REQUEST_CANCEL_READ);
    SHARED_SET(g_hci.fStopThread, 1);
    WakeDispatchThread(&g_hci);
    // The shared field is emptied before the handle is closed, so whoever reads it from then on
    // finds null and not a closed handle.
    HANDLE hUart = SHARED_GETP(g_hci.hUart);
    SHARED_SETP(g_hci.hUart, nullptr);
    CloseHandle(hUart);
    // The thread may use the events and critical sections until it ends, so they are released only
    // after this wait.
    EXPECT_EQ(WaitForSingleObject(g_hci.hDispatchThread, 5000), WAIT_OBJECT_0);
    CloseHandle(g_hci.hDispatchThread);
    g_hci.hDispatchThread = nullptr;
    for (HANDLE* ph : {&g_hci.hReadBufferEvent, &g_hci.hReadPacketEvent, &g_hci.hRequestDoneEvent}) {
        CloseHandle(*ph);
        *ph = nullptr;
    }
    DeleteCriticalSection(&g_hci.csRequest);
    DeleteCriticalSection(&g_hci.csRead);
    g_hci.opened = 0;
    SetLinkPhase(LINK_CLOSED);
}

void InitTest::WriteScript(const std::string& name, const std::string& text)
{
    script::AsmError error;
    std::optional<script::Image> image = script::Assemble(text, &error);
    ASSERT_TRUE(image) << name << ":" << error.line << ": " << error.what;
    WriteScriptBytes(name, script::Encode(*image));
}

void InitTest::WriteScriptBytes(const std::string& name, const Bytes& bytes)
{
    // Below the Windows folder, in a subfolder when the name has one.
    const std::filesystem::path path = std::filesystem::path(m_root) / "Windows" / name;
    // Creates missing folders, such as vendor for a name like vendor/x.bts; folders that already
    // exist are no error.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
}

size_t InitTest::CountCommands(uint16_t opcode) const
{
    size_t count = 0;
    for (const Bytes& command : Commands()) {
        // The opcode stands low byte first behind the type byte: 01 06 FD gives 0x06 | 0xFD00 =
        // 0xFD06. The size is tested first, so shorter packets count as 0.
        count += command.size() >= 3 && uint16_t(command[1] | command[2] << 8) == opcode;
    }
    return count;
}

DCB InitTest::PortState() const
{
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    EXPECT_TRUE(GetCommState(Port(), &dcb));
    return dcb;
}

DWORD InitTest::PortFlags() const
{
    DCB dcb = PortState();
    DWORD flags = 0;
    // DCBlength and BaudRate take the first eight bytes; the bit fields set in Open follow them as
    // one 32-bit word.
    std::memcpy(&flags, reinterpret_cast<const uint8_t*>(&dcb) + 8, sizeof(flags));
    return flags;
}

std::vector<std::string> InitTest::Sleeps() const
{
    std::vector<std::string> sleeps;
    for (const ce::test::JournalEntry& entry : ce::test::Journal("Sleep")) {
        // Sleep(0) is the transport yielding while it hands a packet over,
        // not a pause of the sequence under test.
        if (entry.args != "0") {
            sleeps.push_back(entry.args);
        }
    }
    return sleeps;
}

}  // namespace qzv::init_test
