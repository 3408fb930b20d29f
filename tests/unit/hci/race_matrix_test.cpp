// Every pair of lifecycle operations started together, round after round,
// the second one a varied lag (0-4 ms) behind the first. After each
// round: every call returned within its bound, the state is coherent once
// it has settled, no error line a normal close does not write, and handles
// and threads are back at their baseline (a byte whose recovery the stack
// ignores leaves the link for the next write's time-out, which the check
// then makes). The unload is paired with what
// can really overlap it: the driver's own recovery (the stack and the
// device manager make no call into a library they are releasing), under
// the loader lock as the loader runs it. Who owns the controller adds
// overlaps that are forced open at a named point rather than lagged: a
// writer (the stack's, or QZV_Write) that comes while the configuration
// after a Reset is held in its pause, and a raw write that comes while the
// dispatch thread holds a packet nobody will read.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include "lifecycle_fixture.h"
#include "support/process_threads.h"
#include "support/wait_until.h"

namespace hci_test {
namespace {

using std::chrono::seconds;

enum Op {
    kOpen,
    kClose,
    kTestModeOn,
    kTestModeOff,
    kSwitchOff,
    kSwitchOn,
    kGarbage,
    kWriteTimeout,
    kStreamWrite,
    kWriterLoop,
    kReaderAgain,
    kDeafGarbage,
    kUnload,
    // Held open at a named point while the other operation runs (not among
    // the lagged pairs): the configuration after a Reset, and a packet from
    // the controller that no reader will take (test mode, the stack gone).
    kConfiguration,
    kNoReader,
    kOpCount
};

const char* const kOpNames[kOpCount] = {"Open",     "Close",        "TestModeOn",  "TestModeOff",
                                        "SwitchOff", "SwitchOn",    "Garbage",     "WriteTimeout",
                                        "StreamWrite", "WriterLoop", "ReaderAgain", "DeafGarbage",
                                        "Unload", "Configuration", "NoReader"};

struct Pair {
    Op a;
    Op b;
    bool Has(Op op) const { return a == op || b == op; }
};

constexpr int kRounds = 4;
const HINSTANCE kModule = reinterpret_cast<HINSTANCE>(0x5000);

// Lines no overlap may produce: each is a failure a normal close never logs.
const char* const kForbidden[] = {
    "WaitForSingleObject failed",  "SetEvent failed",      "ExecuteRequest: WaitForSingleObject",
    "HCI!ReadPacket: WaitForSingleObject", "ReadPacket return zero length packet",
    "Port read failed",            "Unknown request",      "CreateThread failed",
    "Send packet failed",          "still running at unload", "Failed open",
    "Controller still held",       "StartScript Failed",
};

using qzv::test::ProcessThreads;

class RaceMatrixTest : public LifecycleTest, public ::testing::WithParamInterface<Pair> {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        // Short only where a write is meant to run out: elsewhere a slow
        // machine must not make a write time out and start a recovery.
        SetTransportValue(u"DriverTimeout",
                          GetParam().Has(kWriteTimeout) || GetParam().Has(kDeafGarbage) ? 300 : 5000);
        SetTransportValue(u"WriteTimeout", 5000);
        AnswerServiceCommands();
        m_controller->SetFrameObserver([this](sim::Direction direction, const Bytes& bytes) {
            if (direction == sim::Direction::kOut && bytes == Bytes{0xFF}) {
                m_garbageOut = MonotonicMicros();
            }
        });
        m_threadsAtStart = ProcessThreads();
    }

    static uint64_t MonotonicMicros()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    // The port was purged after the controller handed the byte out: an open
    // threw it away.
    bool PurgedAfterGarbage() const
    {
        const uint64_t out = m_garbageOut;
        if (out == 0) {
            return false;
        }
        for (const auto& entry : ce::test::Journal("PurgeComm")) {
            if (entry.usec > out) {
                return true;
            }
        }
        return false;
    }

    void TearDown() override
    {
        m_controller->SetFrameObserver(nullptr);
        ce::test::ReleaseAllHolds();
        StopReader();
        LifecycleTest::TearDown();
    }

    // The stack's reader: reads while the connection is open, notes the
    // opcodes of the Command Completes it gets.
    void StartReader()
    {
        m_readerStop = false;
        m_reader = std::thread([this] {
            StackBuffer buffer(1100);
            while (!m_readerStop) {
                if (!SHARED_GET(g_hci.opened)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                DWORD dwType = 0;
                if (HCI_ReadPacket(&dwType, &buffer.desc) == 1 && dwType == HCI_PACKET_EVENT) {
                    const Bytes packet = buffer.Window();
                    if (packet.size() >= 5 && packet[0] == 0x0E) {
                        std::lock_guard<std::mutex> lock(m_readMutex);
                        m_completes.insert(static_cast<uint16_t>(packet[3] | (packet[4] << 8)));
                    }
                }
            }
        });
    }

    // A reader blocked in the transport is let go by the close that follows.
    void StopReader()
    {
        m_readerStop = true;
        if (SHARED_GET(g_hci.opened)) {
            CloseAll();
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }

    // Through the stack's reader when it runs, else read here. A read here
    // is posted before the command goes out (write, when given): a link that
    // test mode kept after the stack let go consumes what comes while no
    // read is posted.
    bool Answered(uint16_t wOpcode, const std::function<void()>& write = {})
    {
        if (!m_reader.joinable()) {
            for (int i = 0; i < 8; ++i) {
                StackBuffer buffer(1100);
                DWORD dwType = 0;
                std::future<int> read = std::async(std::launch::async, [&buffer, &dwType] {
                    return HCI_ReadPacket(&dwType, &buffer.desc);
                });
                if (i == 0 && write) {
                    // Posted, or already ended (a link that is gone).
                    WaitUntil([&read] {
                        return (SHARED_GET(g_hci.dwReadPosting) & 0xF) == 1 ||
                               read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                    });
                    write();
                }
                if (read.wait_for(seconds(10)) != std::future_status::ready) {
                    CloseAll();  // lets the read go
                    return false;
                }
                const Bytes packet = buffer.Window();
                if (read.get() == 1 && packet.size() >= 5 && packet[0] == 0x0E &&
                    static_cast<uint16_t>(packet[3] | (packet[4] << 8)) == wOpcode) {
                    return true;
                }
            }
            return false;
        }
        if (write) {
            write();
        }
        return WaitUntil([this, wOpcode] {
            std::lock_guard<std::mutex> lock(m_readMutex);
            return m_completes.count(wOpcode) != 0;
        });
    }

    // What an operation needs in place before the round starts.
    void Prepare(Op op, const Pair& pair)
    {
        switch (op) {
        case kTestModeOff:
            SHARED_SET(g_bTestMode, 1);  // switched on earlier
            break;
        case kSwitchOn:
            if (!pair.Has(kSwitchOff)) {
                ASSERT_TRUE(SetPowerState(D4));  // switched off earlier
            }
            break;
        case kDeafGarbage:
            // The stack takes every service command of the round and acts
            // on none: the byte's recovery leaves the link as it was.
            m_stack->OnCommand(nullptr);
            break;
        case kWriteTimeout:
            if (!SHARED_GET(g_hci.opened)) {
                break;  // switched off earlier: the write is refused
            }
            // The controller sleeps and will not answer the wake-up.
            m_controller->Update([](sim::Config& config) { config.answerWakeUp = false; });
            ASSERT_TRUE(m_controller->RequestSleep());
            ASSERT_TRUE(WaitUntil([] { return SHARED_GET(g_hci.dwSleepState) == 0; }));
            break;
        default:
            break;
        }
    }

    void Perform(Op op)
    {
        switch (op) {
        case kOpen:
            HCI_OpenConnection();
            break;
        case kClose:
            HCI_CloseConnection();
            break;
        case kTestModeOn:
            SetTestMode(1);
            break;
        case kTestModeOff:
            SetTestMode(0);
            break;
        case kSwitchOff:
            SetPowerState(D4);
            break;
        case kSwitchOn:
            SetPowerState(D0);
            break;
        case kGarbage:
        case kDeafGarbage:
            InjectGarbageAndWait();
            break;
        case kWriteTimeout:
        case kStreamWrite:
            StreamWrite({0x01, 0x09, 0x10, 0x00});
            break;
        case kWriterLoop:
            for (int i = 0; i < 5; ++i) {
                WriteCommand(ReadBdAddr());
            }
            break;
        case kReaderAgain:
            // A packet for the stack's reader, which calls again the moment
            // its read returns: that next call meets the other operation.
            m_controller->InjectAcl(0x0001, {0x01, 0x02, 0x03});
            break;
        case kUnload:
            // As the loader calls it: no thread's exit completes meanwhile.
            ce::test::RunUnderLoaderLock([] { DllMain(kModule, DLL_PROCESS_DETACH, nullptr); });
            break;
        default:
            break;
        }
    }

    // The byte's fate is decided once the dispatch thread has logged it and
    // ended (having started its recovery, or not), once the controller
    // dropped it, held in reset when it came or by a close after it was
    // queued, or once an open purged it from the port. Only a reset after
    // the byte was queued counts: one just before it (a switch-on's open
    // raising the line) leaves the byte on its way to the driver.
    void InjectGarbageAndWait()
    {
        HANDLE hThread = static_cast<HANDLE>(SHARED_GETP(g_hci.hDispatchThread));
        m_garbageOut = 0;
        const std::optional<uint64_t> queuedAt = m_controller->InjectGarbage(0xFF);
        if (!queuedAt) {
            return;
        }
        ASSERT_TRUE(WaitUntil([this, resets = *queuedAt] {
            const sim::Stats stats = m_controller->GetStats();
            return Count("Recv ff") > 0 || stats.lineResets != resets || !stats.resetLineHigh ||
                   PurgedAfterGarbage();
        }));
        if (Count("Recv ff") > 0 && hThread != nullptr) {
            // A close may have closed the handle, after waiting for the thread.
            WaitForSingleObject(hThread, 10000);
        }
    }

    void AfterUnload()
    {
        // What a fresh load of the library starts with.
        SHARED_SETP(g_hBtd, INVALID_HANDLE_VALUE);
        SHARED_SETP(g_hHardwareChangeEvent, INVALID_HANDLE_VALUE);
        DllMain(kModule, DLL_PROCESS_ATTACH, nullptr);
    }

    void CheckCoherent(const Pair& pair)
    {
        ASSERT_TRUE(DriverThreadsEnded());
        m_controller->Update([](sim::Config& config) { config.answerWakeUp = true; });
        if (pair.Has(kDeafGarbage)) {
            AnswerServiceCommands();
            if (SHARED_GET(g_hci.opened) && SHARED_GET(g_hci.fStopThread)) {
                // Left open with no dispatch thread, but not failed: the
                // next write's time-out recovers it, now that the stack acts.
                EXPECT_NE(LinkPhase(SHARED_GET(g_dwLinkState)), static_cast<DWORD>(LINK_FAILED));
                EXPECT_EQ(WriteCommand(ReadBdAddr()), 0);
                ASSERT_TRUE(DriverThreadsEnded());
            }
        }
        const bool fTestMode = SHARED_GET(g_bTestMode) != 0;
        // A stack that acts on no command does not close for a switch-off.
        if (SHARED_GET(g_hci.dwPowerState) == D4 && !pair.Has(kOpen) && !fTestMode &&
            !pair.Has(kDeafGarbage)) {
            EXPECT_EQ(SHARED_GET(g_hci.opened), 0u) << "off, yet open";
            EXPECT_EQ(ce::GpioLevel(139), 0) << "off, yet out of reset";
        }
        const bool fMayBeClosed = pair.Has(kClose) || pair.Has(kTestModeOff) ||
                                  pair.Has(kSwitchOff) || pair.Has(kOpen) || pair.Has(kUnload) ||
                                  IgnoredSwitchOn(pair);
        if (SHARED_GET(g_hci.dwPowerState) == D0 && !fMayBeClosed) {
            ASSERT_EQ(SHARED_GET(g_hci.opened), 1u) << "on, yet closed";
        }
        if (SHARED_GET(g_hci.opened)) {
            const std::string before = m_controller->GetStats().ToKeyValue();
            EXPECT_TRUE(Answered(0x1009, [this] { ASSERT_EQ(WriteCommand(ReadBdAddr()), 1); }))
                << "open, yet no answer; the controller before the wait: " << before
                << "; after: " << m_controller->GetStats().ToKeyValue()
                << "; the driver's sleep state " << SHARED_GET(g_hci.dwSleepState)
                << ", link " << std::hex << SHARED_GET(g_dwLinkState);
        }
        for (const char* line : kForbidden) {
            EXPECT_EQ(Count(line), 0u) << line;
        }
        if (!pair.Has(kGarbage) && !pair.Has(kWriteTimeout) && !pair.Has(kDeafGarbage)) {
            EXPECT_EQ(Count("RECOVER BT"), 0u);
        }
        if (!pair.Has(kWriteTimeout) && !pair.Has(kDeafGarbage)) {
            EXPECT_EQ(Count("HCI!WritePacket: WaitForSingleObject"), 0u);
        }
    }

    // A switch-on the stack does not act on opens nothing: there is no
    // radio-on period in the round.
    static bool IgnoredSwitchOn(const Pair& pair)
    {
        return pair.Has(kDeafGarbage) && pair.Has(kSwitchOn);
    }

    // Back to the round's starting point: on, test mode off, closed.
    void Normalise()
    {
        SetTestMode(0);
        if (SHARED_GET(g_hci.dwPowerState) == D4) {
            SetPowerState(D0);
        }
        StopReader();
        CloseAll();
        ASSERT_TRUE(DriverThreadsEnded());
        EXPECT_EQ(SHARED_GET(g_dwOnTick), 0u) << "an on-time left running";
        EXPECT_TRUE(WaitUntil([this] { return ProcessThreads() == m_threadsAtStart; }))
            << ProcessThreads() << " threads, " << m_threadsAtStart << " at the start";
        // The first round leaves what lives as long as the library open
        // (the scan event, the stack's device and its event); the handles
        // of ended recoveries wait for the next start or the unload.
        const size_t handles = ce::test::OpenHandleCount() - KeptThreadHandles();
        if (m_handlesAfterFirst == 0) {
            m_handlesAfterFirst = handles;
        }
        EXPECT_EQ(handles, m_handlesAfterFirst);
    }

    static std::string HandleText(HANDLE h)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%" PRIXPTR, reinterpret_cast<uintptr_t>(h));
        return text;
    }

    // Blocks until the call the hold point catches has arrived there.
    static void ThroughPoint(int held)
    {
        ASSERT_TRUE(ce::test::WaitHeld(held, 10000));
        ce::test::ReleaseHold(held);
    }

    // The configuration after the stack's Reset is held in its pause after
    // the script; the writer comes and must wait for the controller (held
    // at that wait, so it provably overlaps), then both go on. The stack's
    // reader gets the answers to the stack's commands and none of the
    // configuration's.
    void RunConfigurationRound(const Pair& pair)
    {
        StartReader();
        const int configuring = ce::test::HoldAt("Sleep", "3");
        std::future<void> reset = Run([this] { EXPECT_EQ(WriteCommand({0x03, 0x0C, 0x00}), 1); });
        ASSERT_TRUE(ce::test::WaitHeld(configuring, 10000)) << "no configuration";
        const HANDLE hFree = static_cast<HANDLE>(SHARED_GETP(g_hci.hControllerFreeEvent));
        const int waiting = ce::test::HoldAt("WaitForSingleObject", HandleText(hFree) + " ");
        std::future<void> writer = Run([this, &pair] { Perform(pair.b); });
        ThroughPoint(waiting);
        ce::test::ReleaseHold(configuring);
        ASSERT_TRUE(Within(reset, seconds(30)));
        ASSERT_TRUE(Within(writer, seconds(30))) << kOpNames[pair.b] << " did not return";
        EXPECT_TRUE(Answered(0x0C03));
        if (pair.b == kWriterLoop) {
            EXPECT_TRUE(Answered(0x1009));
        }
        std::lock_guard<std::mutex> lock(m_readMutex);
        EXPECT_EQ(m_completes.count(0x1001), 0u) << "the configuration's answer reached the stack";
    }

    // Test mode, the stack gone: the answer to one raw write waits in the
    // dispatch thread, held at its look for a reader, while the next raw
    // write is posted; the packet is consumed and the write served.
    void RunNoReaderRound(const Pair& pair)
    {
        ASSERT_TRUE(SetTestMode(1));
        HCI_CloseConnection();  // the stack lets go; test mode keeps the link
        ASSERT_EQ(SHARED_GET(g_hci.opened), 1u);
        const DWORD dwConsumed = SHARED_GET(g_hci.dwConsumedPackets);
        const HANDLE hBuffer = static_cast<HANDLE>(SHARED_GETP(g_hci.hReadBufferEvent));
        const int looking = ce::test::HoldAt("WaitForSingleObject", HandleText(hBuffer) + " 0");
        std::future<void> first = Run([] { EXPECT_EQ(StreamWrite({0x01, 0x09, 0x10, 0x00}), 4u); });
        ASSERT_TRUE(ce::test::WaitHeld(looking, 10000)) << "no packet for the missing reader";
        const int posting = ce::test::HoldAt("SetCommMask");
        std::future<void> second = Run([this, &pair] { Perform(pair.b); });
        ThroughPoint(posting);
        ce::test::ReleaseHold(looking);
        ASSERT_TRUE(Within(first, seconds(30)));
        ASSERT_TRUE(Within(second, seconds(30))) << kOpNames[pair.b] << " did not return";
        EXPECT_TRUE(WaitUntil([dwConsumed] {
            return SHARED_GET(g_hci.dwConsumedPackets) == dwConsumed + 2;
        }));
        SHARED_SET(g_bTestMode, 0);
        HCI_OpenConnection();  // the stack comes back and reads again
        StartReader();
    }

    void RunHeldRound(const Pair& pair)
    {
        m_log->Clear();
        ce::test::StartJournal();
        {
            std::lock_guard<std::mutex> lock(m_readMutex);
            m_completes.clear();
        }
        Open();
        if (pair.a == kConfiguration) {
            RunConfigurationRound(pair);
        } else {
            RunNoReaderRound(pair);
        }
        if (HasFatalFailure()) {
            return;
        }
        JoinAll();
        CheckCoherent(pair);
        Normalise();
    }

    void RunRound(const Pair& pair, int round)
    {
        if (pair.a == kConfiguration || pair.a == kNoReader) {
            RunHeldRound(pair);
            return;
        }
        m_log->Clear();
        ce::test::StartJournal();
        {
            std::lock_guard<std::mutex> lock(m_readMutex);
            m_completes.clear();
        }
        Open();
        // The stack always has its reader in the transport (a dispatch
        // thread with a packet and no reader serves nothing); but the
        // unload, which comes only after the stack has let go.
        if (!pair.Has(kUnload)) {
            StartReader();
        }
        Prepare(pair.a, pair);
        Prepare(pair.b, pair);
        const size_t recordsBefore = UsageRecordSeconds().size();

        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        // Behind by a busy wait, not yields: on a loaded core each yield
        // gives up a whole time slice, and the operations would no longer
        // overlap at all.
        const auto lag = std::chrono::microseconds((round * 997) % 4000);
        std::future<void> first = Run([this, start, &pair] {
            start.wait();
            Perform(pair.a);
        });
        std::future<void> second = Run([this, start, &pair, lag] {
            start.wait();
            const auto until = std::chrono::steady_clock::now() + lag;
            while (std::chrono::steady_clock::now() < until) {
            }
            Perform(pair.b);
        });
        go.set_value();
        ASSERT_TRUE(Within(first, seconds(30))) << kOpNames[pair.a] << " did not return";
        ASSERT_TRUE(Within(second, seconds(30))) << kOpNames[pair.b] << " did not return";
        JoinAll();
        if (pair.Has(kUnload)) {
            ASSERT_TRUE(DriverThreadsEnded());
            AfterUnload();
        }
        CheckCoherent(pair);
        Normalise();
        // Each radio-on period ended in exactly one record: this round began
        // with one open and may have had a recovery's or a switch-on's more.
        const size_t records = UsageRecordSeconds().size() - recordsBefore;
        EXPECT_GE(records, IgnoredSwitchOn(pair) ? 0u : 1u);
        EXPECT_LE(records, static_cast<size_t>(Count(" +++ HCI_OpenConnection +++")));
    }

    std::thread m_reader;
    std::atomic<bool> m_readerStop{false};
    std::mutex m_readMutex;
    std::set<uint16_t> m_completes;
    std::atomic<uint64_t> m_garbageOut{0};  // when the controller handed the byte out
    size_t m_threadsAtStart = 0;
    size_t m_handlesAfterFirst = 0;
};

TEST_P(RaceMatrixTest, OverlapLeavesACoherentDriver)
{
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunRound(GetParam(), round);
    }
}

std::vector<Pair> AllPairs()
{
    std::vector<Pair> pairs;
    for (int a = 0; a < kUnload; ++a) {
        for (int b = a + 1; b < kUnload; ++b) {
            pairs.push_back(Pair{static_cast<Op>(a), static_cast<Op>(b)});
        }
    }
    pairs.push_back(Pair{kUnload, kGarbage});
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(Pairs, RaceMatrixTest, ::testing::ValuesIn(AllPairs()),
                         [](const auto& info) {
                             return std::string(kOpNames[info.param.a]) + "_" +
                                    kOpNames[info.param.b];
                         });

INSTANTIATE_TEST_SUITE_P(HeldPairs, RaceMatrixTest,
                         ::testing::Values(Pair{kConfiguration, kWriterLoop},
                                           Pair{kConfiguration, kStreamWrite},
                                           Pair{kNoReader, kStreamWrite}),
                         [](const auto& info) {
                             return std::string(kOpNames[info.param.a]) + "_" +
                                    kOpNames[info.param.b];
                         });

}  // namespace
}  // namespace hci_test
