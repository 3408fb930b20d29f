// The driver's receive path: the input, sent by the controller on an
// in-memory line, goes through the dispatch thread to the stack's reader
// in HCI_ReadPacket. Every packet the reader gets is whole (its length
// field matches its size) and lands inside its window; no byte of the
// reader's buffer outside the window changes (the address sanitizer
// watches its ends); the driver takes every byte; the close returns, ends
// the reader's call and the dispatch thread, and every thread the driver
// started (a recovery too) ends within its bound.
//
// Input: byte 0 picks the reader's buffer size; the rest is the line.
//
// Speed: a run must cost well under a millisecond. The platform reuses
// ended threads (a pthread per open is most of an open's cost under the
// sanitizers), pauses that are mandated time (the reset pulse, the
// recovery's pause, the cancel's wait for a buffer nobody will post) end at
// once, and each run frees what it allocates: libFuzzer runs an input again,
// and then checks the whole heap for leaks, after every run that ends with
// more allocations than frees.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

#include "ce/host.h"
#include "ce/host/debug_sink.h"
#include "ce/host/event_log.h"
#include "ce/host/gpio_line.h"
#include "ce/host/memory_serial.h"
#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "frame/hci_context.h"
#include "frame/lifecycle.h"
#include "frame/registry_params.h"
#include "fuzz_check.h"
#include "tests/support/temp_dir.h"
#include "hci/hci_transport.h"
#include "transport/handoff.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr LONG kPacketOffset = 3;  // where HCI_ReadPacket puts the type byte
constexpr BYTE kCanary = 0xA5;
constexpr auto kBound = std::chrono::seconds(5);  // far above any wait the driver may make

// "BTD0:" as the stack offers it; the driver's service commands do nothing.
class StackDevice : public ce::StreamDriver {
public:
    BOOL IoControl(DWORD, DWORD, void*, DWORD, void*, DWORD, DWORD* pcbReturned) override
    {
        if (pcbReturned != nullptr) {
            *pcbReturned = 0;
        }
        return TRUE;
    }
};

template <class Condition>
bool WaitFor(Condition condition)
{
    const auto deadline = Clock::now() + kBound;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct Platform {
    qzv::test::TempDir root;
    std::shared_ptr<ce::MemorySerialLine> line;

    Platform()
    {
        ce::test::ResetPlatform();
        ce::SetDebugSinkNone();
        ce::test::SetFastSleep(true);
        ce::test::SetThreadReuse(true);
        // A recovery's pause is a wait on the unload event: fast too.
        PrepareUnloadEvent();
        ce::test::SetFastWait(static_cast<HANDLE>(SHARED_GETP(g_hUnloadEvent)), true);
        std::filesystem::create_directories(root.Path() + "/Windows");
        const char header[32] = {'B', 'T', 'S', 'B'};  // a script that does nothing
        std::ofstream(root.Path() + "/Windows/qzv48_6.6.15.bts", std::ios::binary)
            .write(header, sizeof header);
        ce::SetFileRoot(root.Path());
        line = ce::RegisterMemorySerialPort("COM2:");
        const std::u16string key = HCI_REGISTRY_KEY;
        // Time-outs in milliseconds. A post-reset configuration waits out
        // DriverTimeout for each command the input does not answer (some
        // runs in thirty): short, as an answer the input holds is on the
        // line before the command is written.
        const struct {
            const char16_t* name;
            DWORD value;
        } kValues[] = {{u"ResetGpio", 139}, {u"DriverTimeout", 2}, {u"WriteTimeout", 2},
                       {u"CmdTimeout", 5}};
        ce::SetRegString(HKEY_LOCAL_MACHINE, key, u"Name", u"COM2:");
        for (const auto& v : kValues) {
            ce::SetRegDword(HKEY_LOCAL_MACHINE, key, v.name, v.value);
        }
        ce::SetOemModelNumber("4420");
        ce::SetOemHardwareRevision(2);
        ce::RegisterDevice("BTD0:", std::make_shared<StackDevice>());
        CreateEventW(nullptr, FALSE, FALSE, HARDWARE_CHANGE_EVENT_NAME);
        g_hBatteryLowEvent = CreateEventW(nullptr, TRUE, FALSE, BATTERY_LOW_EVENT_NAME);
    }
};

// The packet's length as its header gives it; 0 for a type the controller
// never sends.
size_t DeclaredLength(const BYTE* p, size_t cb)
{
    switch (p[0]) {
    case 2:
        return cb >= 5 ? 5 + (p[3] | (p[4] << 8)) : ~size_t(0);
    case 3:
        return cb >= 4 ? 4 + p[3] : ~size_t(0);
    case 4:
        return cb >= 3 ? 3 + p[2] : ~size_t(0);
    default:
        return 0;
    }
}

// The stack's reader: reads until the driver gives nothing, checking each
// packet and the buffer around it.
void Reader(LONG cbBuffer)
{
    std::vector<BYTE> bytes(static_cast<size_t>(cbBuffer));
    for (;;) {
        std::memset(bytes.data(), kCanary, bytes.size());
        PACKET_BUFFER buffer{};
        buffer.cbSize = cbBuffer;
        buffer.pData = bytes.data();
        DWORD dwType = 0;
        if (!HCI_ReadPacket(&dwType, &buffer)) {
            return;
        }
        FUZZ_CHECK(buffer.iStart == kPacketOffset + 1 && buffer.iEnd > buffer.iStart &&
                       buffer.iEnd <= cbBuffer,
                   "window [%d, %d) in a buffer of %d", buffer.iStart, buffer.iEnd, cbBuffer);
        const BYTE* pPacket = bytes.data() + kPacketOffset;
        const size_t cbPacket = static_cast<size_t>(buffer.iEnd - kPacketOffset);
        FUZZ_CHECK(dwType == pPacket[0], "type %u for a packet of type %u", dwType, pPacket[0]);
        FUZZ_CHECK(DeclaredLength(pPacket, cbPacket) == cbPacket,
                   "a packet of type %u and %zu bytes declares %zu", pPacket[0], cbPacket,
                   DeclaredLength(pPacket, cbPacket));
        for (LONG i = 0; i < cbBuffer; ++i) {
            FUZZ_CHECK((i >= kPacketOffset && i < buffer.iEnd) || bytes[i] == kCanary,
                       "byte %d of the buffer outside the packet was written", i);
        }
    }
}

// One thread of the stack's that runs a reader per run: creating a thread
// per run would cost more than the run itself.
class ReaderThread {
public:
    ReaderThread() : m_thread([this] { Loop(); }) {}
    ~ReaderThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fQuit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void Start(LONG cbBuffer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cbBuffer = cbBuffer;
        m_fRunning = true;
        m_changed.notify_all();
    }
    bool Done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_fRunning;
    }
    bool WaitDone(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return !m_fRunning; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_fQuit || m_fRunning; });
            if (m_fQuit) {
                return;
            }
            const LONG cbBuffer = m_cbBuffer;
            lock.unlock();
            Reader(cbBuffer);
            lock.lock();
            m_fRunning = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    LONG m_cbBuffer = 0;
    bool m_fRunning = false;
    bool m_fQuit = false;
    std::thread m_thread;
};

// A write of the post-reset configuration that nothing can serve waits out
// DriverTimeout (one run in six): the rest of that wait is skipped, as the
// fast sleeps skip theirs. Nothing serves it while the dispatch thread
//  - waits for bytes the line does not hold,
//  - has ended, or
//  - waits for a reader's buffer (serving no request meanwhile) that only
//    the writer's thread would post: the reader's, the one thread that
//    calls the driver here. A look at the buffer event that found it empty
//    after the write was posted says the dispatch thread is in that wait
//    (the reader's own look, for a signal it left, comes before it writes).
class WriteWaitSkipper {
public:
    explicit WriteWaitSkipper(const ce::MemorySerialLine& line)
        : m_line(line),
          m_hRequestDoneEvent(static_cast<HANDLE>(SHARED_GETP(g_hci.hRequestDoneEvent))),
          m_hReadBufferEvent(static_cast<HANDLE>(SHARED_GETP(g_hci.hReadBufferEvent))),
          m_hDispatchThread(static_cast<HANDLE>(SHARED_GETP(g_hci.hDispatchThread)))
    {
    }

    void SkipHopelessWait()
    {
        const DWORD dwPosting = SHARED_GET(g_hci.dwRequestPosting);
        if (dwPosting != m_dwPosting) {
            m_dwPosting = dwPosting;
            m_cBufferLooks = ce::test::ImmediateTimeouts(m_hReadBufferEvent);
        }
        ce::test::EndHopelessWaits(m_hRequestDoneEvent, [this] { return NothingServes(); });
    }

private:
    // Asked with the write's wait in progress, under its event's lock.
    bool NothingServes() const
    {
        if (m_line.WaitsForInput()) {
            return true;
        }
        if (SHARED_GET(g_hci.fStopThread) &&
            WaitForSingleObject(m_hDispatchThread, 0) == WAIT_OBJECT_0) {
            return true;
        }
        const DWORD dwPosting = SHARED_GET(g_hci.dwRequestPosting);
        return dwPosting == m_dwPosting && PostingPhase(dwPosting) == POSTING_POSTED &&
               PostingPhase(SHARED_GET(g_hci.dwReadPosting)) != POSTING_POSTED &&
               ce::test::ImmediateTimeouts(m_hReadBufferEvent) > m_cBufferLooks;
    }

    const ce::MemorySerialLine& m_line;
    const HANDLE m_hRequestDoneEvent;
    const HANDLE m_hReadBufferEvent;
    const HANDLE m_hDispatchThread;
    DWORD m_dwPosting = 0;
    uint64_t m_cBufferLooks = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Platform platform;
    static ReaderThread reader;
    if (size < 1) {
        return 0;
    }
    // Mostly the stack's usual 260 bytes and more; now and then one too small.
    const LONG cbBuffer = data[0] < 8 ? 200 + data[0] : 260 + (data[0] - 8) * 4;
    // Kept records are dropped here, so that a run's own ones are freed
    // by the next run: the counts stay even.
    ce::test::ClearEventLogRecords();
    ce::ClearGpioLineJournal();
    FUZZ_CHECK(HCI_OpenConnection() == 1, "the open failed");
    // The close's cancel waits up to 100 ms for a buffer, which a reader
    // that has stopped never posts; a dispatch thread that waits for such a
    // buffer looks for the cancel only between waits of 100 ms. Both are
    // pauses, not what is under test.
    const HANDLE hReadBufferEvent = static_cast<HANDLE>(SHARED_GETP(g_hci.hReadBufferEvent));
    ce::test::SetFastWait(hReadBufferEvent, true);
    reader.Start(cbBuffer);
    platform.line->Feed(data + 1, size - 1);
    // The close comes once the reader has stopped or waits inside a read
    // it has posted (a close overlapping a read's entry is the lifecycle's
    // concern, not this target's), and the line is taken: nothing is left
    // and the dispatch thread waits for more, unless it has ended itself at
    // a byte it does not know.
    auto readerWaits = [] {
        const DWORD dwPhase = PostingPhase(SHARED_GET(g_hci.dwReadPosting));
        return dwPhase == POSTING_POSTED || dwPhase == POSTING_TAKEN;
    };
    WriteWaitSkipper skipper(*platform.line);
    FUZZ_CHECK(WaitFor([&] {
                   if (reader.Done()) {
                       return true;
                   }
                   skipper.SkipHopelessWait();
                   return readerWaits() &&
                          (SHARED_GET(g_hci.fStopThread) ||
                           (platform.line->Unread() == 0 && platform.line->WaitsInProgress() != 0));
               }),
               "the driver did not take the line's %zu bytes", platform.line->Unread());
    const auto closeStart = Clock::now();
    HCI_CloseConnection();
    FUZZ_CHECK(Clock::now() - closeStart < kBound, "the close did not return in time");
    ce::test::SetFastWait(hReadBufferEvent, false);
    FUZZ_CHECK(reader.WaitDone(kBound),
               "the close did not end the reader's call");
    FUZZ_CHECK(SHARED_GETP(g_hci.hDispatchThread) == nullptr && SHARED_GET(g_hci.opened) == 0,
               "the close left the connection");
    FUZZ_CHECK(WaitFor([] { return SHARED_GET(g_hci.fRecovering) == 0; }),
               "a recovery did not end");
    if (SHARED_GET(g_hci.opened)) {
        HCI_CloseConnection();  // a recovery reopened it
    }
    // Every thread the driver starts is a platform thread.
    FUZZ_CHECK(WaitFor([] { return ce::test::RunningThreadCount() == 0; }),
               "%zu threads left of the driver's", ce::test::RunningThreadCount());
    FUZZ_CHECK(platform.line->OpenHandles() == 0, "the port is still open");
    platform.line->TakeWritten();  // allocated in this run: freed in it too
    return 0;
}
