/*
 * Runs the driver's transport over a pseudo-terminal: a test plays the controller on the master
 * side while the driver opens the slave side as COM2:. FakeController moves the bytes, StackDevice
 * records the control codes that reach BTD0:, and TransportLink brings the global g_hci up and
 * down around the dispatch thread. TransportTest joins them: SetUp() resets the platform and
 * g_hci, OpenLink() connects, and TearDown() closes the link and waits for recoveries before it
 * gives up BTD0:. As the link's state sits in that one global, only one link can be open at a
 * time. The functions at the end build packets and test data.
 */
#include "transport_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "ce/host/serial.h"
#include "support/driver_pauses.h"

namespace transport_test {

// ---------------------------------------------------------------- line

static size_t Queued(int fd)
{
    int cb = 0;
    // A failed query counts as an empty queue.
    return ::ioctl(fd, FIONREAD, &cb) == 0 ? static_cast<size_t>(cb) : 0;
}

// The slave side stays open here for the object's whole life. This keeps the line alive when the
// driver closes its own handle, and NotTaken() and the stall calls work through it.
FakeController::FakeController()
{
    char szName[128] = {};
    if (::openpty(&m_master, &m_slave, szName, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
        return;
    }
    m_slavePath = szName;
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Raw from the start: what the test sends before the driver has set
    // the line must not be echoed or translated.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
}

FakeController::~FakeController()
{
    if (m_master >= 0) {
        ::close(m_master);
    }
    if (m_slave >= 0) {
        ::close(m_slave);
    }
}

// The master side does not block, so a full line gives EAGAIN and the loop waits for room. If 400
// of 700 bytes go out, the next write starts at offset 400. There is no overall time limit: the
// call returns when all is written or on another error.
void FakeController::Send(const Bytes& bytes)
{
    size_t cbDone = 0;
    while (cbDone < bytes.size()) {
        const ssize_t cb = ::write(m_master, bytes.data() + cbDone, bytes.size() - cbDone);
        if (cb > 0) {
            cbDone += static_cast<size_t>(cb);
            continue;
        }
        if (cb < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "write to the line failed: " << std::strerror(errno);
            return;
        }
        pollfd pfd{m_master, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
    }
}

// An empty queue means the driver has read the bytes from the port, not that it has finished
// acting on them.
void FakeController::SendAndWaitTaken(const Bytes& bytes)
{
    Send(bytes);
    EXPECT_TRUE(WaitUntil([&] { return NotTaken() == 0; })) << "the driver did not read the line";
}

// Returns at most n bytes, leaving later ones for the next call, and fewer if the limit runs out.
// A short result is not reported as a failure here, so callers compare what they get.
Bytes FakeController::Receive(size_t n, milliseconds limit)
{
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < n) {
        uint8_t ab[4096];
        const ssize_t cb = ::read(m_master, ab, std::min(sizeof ab, n - bytes.size()));
        if (cb > 0) {
            bytes.insert(bytes.end(), ab, ab + cb);
            continue;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Looked at only when a read brought nothing, so bytes already on the line are returned
        // even with a limit of zero.
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{m_master, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
    return bytes;
}

// The two counts look at opposite directions: this one is what the driver wrote and the test has
// not received, the next one what the test sent and the driver has not read.
size_t FakeController::Unread() const { return Queued(m_master); }
size_t FakeController::NotTaken() const { return Queued(m_slave); }
// Output is suspended for the terminal as a whole, so a call on this descriptor also holds back
// what the driver writes through its own.
void FakeController::StallDriverOutput() { ::tcflow(m_slave, TCOOFF); }
void FakeController::ResumeDriverOutput() { ::tcflow(m_slave, TCOON); }

// ---------------------------------------------------------------- BTD0:

BOOL StackDevice::IoControl(DWORD, DWORD dwCode, void* pIn, DWORD cbIn, void*, DWORD, DWORD*)
{
    // The driver's threads may call in while the test thread reads the list, so every access takes
    // the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto* pb = static_cast<const uint8_t*>(pIn);
    m_commands.push_back({dwCode, pb ? Bytes(pb, pb + cbIn) : Bytes()});
    return TRUE;
}

// Hands out a copy, which the caller can walk without the lock while further commands arrive.
std::vector<StackDevice::Command> StackDevice::Commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

size_t StackDevice::Count(DWORD dwCode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& command : m_commands) {
        n += command.dwCode == dwCode ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------- link

static HANDLE NewAutoResetEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

static bool ConfigurePort(HANDLE hUart)
{
    DCB dcb = {};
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
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    // The last two values give a write 1 ms per byte plus 100 ms, so a 40-byte write gives up
    // after 140 ms.
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, 0, 1, 100};
    return PurgeComm(hUart, 0x0F) && SetCommState(hUart, &dcb) &&
           SetCommTimeouts(hUart, &timeouts) && SetCommMask(hUart, EV_RXCHAR);
}

bool TransportLink::Open(const std::string& hostPath, LinkOptions options)
{
    if (!ce::SetSerialPortPath("COM2:", hostPath)) {
        return false;
    }
    SHARED_SET(g_hci.fRecovering, 0);
    g_hci.WriteTimeout = options.dwWriteTimeout;
    HANDLE hUart = CreateFileW(u"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hUart == INVALID_HANDLE_VALUE) {
        return false;
    }
    SHARED_SETP(g_hci.hUart, hUart);
    if (!ConfigurePort(hUart)) {
        return false;
    }
    // Leftovers of an earlier link are cleared before the thread exists, since it would take an
    // old request or buffer for a current one.
    SHARED_SETP(g_hci.pReadBuffer, nullptr);
    SHARED_SET(g_hci.cbReadBuffer, 0);
    SHARED_SET(g_hci.cbReadResult, 0);
    SHARED_SETP(g_hci.pWriteData, nullptr);
    SHARED_SET(g_hci.cbWriteData, 0);
    SHARED_SET(g_hci.fRequestPending, 0);
    SHARED_SET(g_hci.dwRequestType, 0);
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_AWAKE);
    // As in the driver, the sections live as long as the process: a caller
    // that a close has released may still be leaving one.
    static bool s_fSectionsReady = false;
    if (!s_fSectionsReady) {
        InitializeCriticalSection(&g_hci.csRequest);
        InitializeCriticalSection(&g_hci.csRead);
        s_fSectionsReady = true;
    }
    // Auto-reset events, initially unsignalled: each signal lets one waiter through and is then
    // used up.
    SHARED_SETP(g_hci.hReadBufferEvent, NewAutoResetEvent());
    SHARED_SETP(g_hci.hReadPacketEvent, NewAutoResetEvent());
    SHARED_SETP(g_hci.hRequestDoneEvent, NewAutoResetEvent());
    // A close leaves this at 1, and so does a failed sleep answer; it has to be 0 before a new
    // thread starts.
    SHARED_SET(g_hci.fStopThread, 0);
    BeginLink();
    SetLinkPhase(LINK_OPEN);
    // Set before the thread is created, so that Close() still releases the port and the events if
    // CreateThread fails.
    m_fOpen = true;
    if (options.fStartThread) {
        HANDLE hThread = CreateThread(nullptr, 0, DispatchThread, &g_hci, 0, nullptr);
        SHARED_SETP(g_hci.hDispatchThread, hThread);
        if (hThread == NULL) {
            return false;
        }
    }
    // Reached only when everything above succeeded. Close() sends its cancel request only if this
    // is set.
    SHARED_SET(g_hci.opened, 1);
    return true;
}

// Also false when no thread was started, so false does not prove that one is running. The handle
// stays open, so the call can be repeated, and a limit of zero just polls.
bool TransportLink::WaitThreadEnded(milliseconds limit) const
{
    HANDLE hThread = (HANDLE)SHARED_GETP(g_hci.hDispatchThread);
    return hThread != NULL &&
           WaitForSingleObject(hThread, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// Clearing the stored handle makes a second call do nothing.
static void CloseEvent(HANDLE& hEvent)
{
    HANDLE h = (HANDLE)SHARED_GETP(hEvent);
    if (h != NULL) {
        CloseHandle(h);
        SHARED_SETP(hEvent, nullptr);
    }
}

// Returns whether the thread ended in time. A link that was never opened, or is already closed,
// gives true, so TearDown() can call this after a test has closed the link itself.
bool TransportLink::Close()
{
    if (!m_fOpen) {
        return true;
    }
    HANDLE hThread = (HANDLE)SHARED_GETP(g_hci.hDispatchThread);
    // The phase changes before the waiters are released, so that a caller let go here finds the
    // link closing.
    SetLinkPhase(LINK_CLOSING);
    ReleaseWaiters(&g_hci);
    // A thread that has ended serves no cancel; the close would only run
    // into ExecuteRequest's time-out.
    if (SHARED_GET(g_hci.opened) && hThread != NULL &&
        WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT) {
        ExecuteRequest(&g_hci, REQUEST_CANCEL_READ);
    }
    // Must come before the wake-up: a thread woken first could find the flag still 0 and go back
    // to waiting.
    SHARED_SET(g_hci.fStopThread, 1);
    WakeDispatchThread(&g_hci);
    HANDLE hUart = (HANDLE)SHARED_GETP(g_hci.hUart);
    if (hUart != NULL) {
        // Ends a read that is blocked on the port, which the stop flag alone would not reach.
        CloseHandle(hUart);
        SHARED_SETP(g_hci.hUart, nullptr);
    }
    bool fEnded = true;
    if (hThread != NULL) {
        // Five seconds decide the result. The longer wait below does not change it, so a slow end
        // is still reported as false.
        fEnded = WaitForSingleObject(hThread, 5000) == WAIT_OBJECT_0;
        if (!fEnded) {
            // Keep the process sane for the tests that follow.
            WaitForSingleObject(hThread, 30000);
        }
        CloseHandle(hThread);
        SHARED_SETP(g_hci.hDispatchThread, nullptr);
    }
    // The events go only after the wait for the thread, which may be using them until then.
    CloseEvent(g_hci.hReadBufferEvent);
    CloseEvent(g_hci.hReadPacketEvent);
    CloseEvent(g_hci.hRequestDoneEvent);
    SHARED_SET(g_hci.opened, 0);
    SetLinkPhase(LINK_CLOSED);
    m_fOpen = false;
    return fEnded;
}

// Drops the events and marks the link closed, but leaves the port and the thread handle as they
// are and waits for nothing. A later Close() returns true at once.
void TransportLink::Abandon()
{
    CloseEvent(g_hci.hReadBufferEvent);
    CloseEvent(g_hci.hReadPacketEvent);
    CloseEvent(g_hci.hRequestDoneEvent);
    SHARED_SET(g_hci.opened, 0);
    SetLinkPhase(LINK_CLOSED);
    m_fOpen = false;
}

// ---------------------------------------------------------------- fixture

void TransportTest::SetUp()
{
    ce::test::ResetPlatform();
    ce::SetDebugSinkNone();
    m_log = std::make_unique<ce::DebugCapture>();
    ce::test::SetFastSleep(true);
    qzv::test::PrepareDriverPauses();
    // The transport's bookkeeping keeps counting across connections, as it
    // does in the driver; the rest starts from zero.
    HCI_CONTEXT saved = g_hci;
    // The critical sections are put back afterwards because Open() initializes them only once per
    // process; left zeroed, they would not be set up again for the second test.
    std::memset(&g_hci, 0, sizeof g_hci);
    g_hci.dwRequestPosting = saved.dwRequestPosting;
    g_hci.dwReadPosting = saved.dwReadPosting;
    g_hci.dwReleaseCount = saved.dwReleaseCount;
    g_hci.dwGeneration = saved.dwGeneration;
    g_hci.csRequest = saved.csRequest;
    g_hci.csRead = saved.csRead;
    m_stack = std::make_shared<StackDevice>();
    ASSERT_TRUE(ce::RegisterDevice("BTD0:", m_stack));
    HANDLE hBtd = CreateFileW(u"BTD0:", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hBtd);
    SHARED_SETP(g_hBtd, hBtd);
    // The driver's counter is a running total. With 7 here and 9 later, Recoveries() gives 2.
    m_dwRecoverCountAtStart = SHARED_GET(g_dwRecoverCount);
}

void TransportTest::TearDown()
{
    EXPECT_TRUE(m_link.Close()) << "the dispatch thread did not end within the close";
    // Comes before BTD0: is closed, because a running recovery still sends its commands there.
    EXPECT_TRUE(WaitRecoveriesEnded());
    HANDLE hBtd = (HANDLE)SHARED_GETP(g_hBtd);
    if (hBtd != INVALID_HANDLE_VALUE) {
        CloseHandle(hBtd);
    }
    SHARED_SETP(g_hBtd, INVALID_HANDLE_VALUE);
    ce::test::ClearFaults();
    ce::test::SetFastSleep(false);
    qzv::test::ForgetDriverPauses();
    m_log.reset();
    ce::test::ResetPlatform();
}

void TransportTest::OpenLink(LinkOptions options)
{
    ASSERT_TRUE(m_link.Open(m_controller.SlavePath(), options));
}

// Matches by substring, so a caller can give just the part of the arguments it cares about; an
// empty string would count every entry of the operation.
size_t TransportTest::JournalCount(const std::string& op, const std::string& args)
{
    size_t n = 0;
    for (const auto& entry : ce::test::Journal(op)) {
        n += entry.args.find(args) != std::string::npos ? 1 : 0;
    }
    return n;
}

DWORD TransportTest::Recoveries() const
{
    return SHARED_GET(g_dwRecoverCount) - m_dwRecoverCountAtStart;
}

bool TransportTest::WaitRecoveriesEnded() const
{
    // Each recovery sends its start command last, then clears fRecovering.
    return WaitUntil([&] {
        // The flag alone would not do, so the start commands must match too. Both counts begin at
        // zero in SetUp(), which makes a new StackDevice and notes the counter.
        return SHARED_GET(g_hci.fRecovering) == 0 &&
               m_stack->Count(IOCTL_SERVICE_START) == Recoveries();
    });
}

// Lets a test go on as soon as one thread waits on this event, for at most ten seconds, instead of
// sleeping for a guessed time.
bool TransportTest::WaitThreadWantsReader()
{
    return ce::test::WaitForEventWaiters((HANDLE)SHARED_GETP(g_hci.hReadBufferEvent), 1, 10000);
}

// ---------------------------------------------------------------- packets

Bytes MakeAcl(uint16_t wHandle, const Bytes& payload)
{
    // Handle and length go out low byte first: handle 0x3231 becomes 31 32, and a payload of 300
    // bytes (0x012C) becomes 2C 01. The length field holds at most 65535.
    Bytes packet = {HCI_PACKET_ACL, static_cast<uint8_t>(wHandle & 0xFF),
                    static_cast<uint8_t>(wHandle >> 8), static_cast<uint8_t>(payload.size() & 0xFF),
                    static_cast<uint8_t>(payload.size() >> 8)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

Bytes MakeSco(uint16_t wHandle, const Bytes& payload)
{
    // The length is a single byte, so the payload may have at most 255 bytes; 256 would be
    // announced as 0 and still be appended in full.
    Bytes packet = {HCI_PACKET_SCO, static_cast<uint8_t>(wHandle & 0xFF),
                    static_cast<uint8_t>(wHandle >> 8), static_cast<uint8_t>(payload.size())};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

Bytes MakeEvent(uint8_t bCode, const Bytes& params)
{
    // One length byte here too, with the same limit of 255. Code 0x01 with the parameter 0x02
    // gives the type byte followed by 01 01 02.
    Bytes packet = {HCI_PACKET_EVENT, bCode, static_cast<uint8_t>(params.size())};
    packet.insert(packet.end(), params.begin(), params.end());
    return packet;
}

Bytes Pattern(size_t n, uint8_t bSeed)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; i++) {
        // Wraps at 256. As 7 is odd, all 256 values occur before one repeats, so a lost or shifted
        // byte shows in a comparison. Seed 0x30 gives 30, 37, 3E.
        bytes[i] = static_cast<uint8_t>(bSeed + i * 7);
    }
    return bytes;
}

// Two lower-case digits per byte without separators, so that a failed comparison prints readable
// text: {0x31, 0x0A} becomes "310a".
std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace transport_test
