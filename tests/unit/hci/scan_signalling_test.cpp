// Inquiry and page signalling through "SCANINPROGRESS": the wait behind
// another party's mark, the battery-low refusal, the page scan repetition
// mode, the driver's own mark and its timer.
#include <future>
#include <thread>

#include "hci_fixture.h"
#include "support/case_name.h"
#include "support/driver_pauses.h"

namespace hci_test {
namespace {

// Any value other than 1 would do, since 1 is the data the driver writes for its own mark.
constexpr DWORD kOtherParty = 7;

// Opcode 0x0401, low byte first, and five parameter bytes. The inquiry length is byte 6, in units
// of 1.28 seconds.
Bytes Inquiry(uint8_t length)
{
    return {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, length, 0x00};
}

// Opcode 0x0405 with 13 parameter bytes: the address takes bytes 3 to 8, the packet types 9 and
// 10, and the page scan repetition mode is byte 11.
Bytes CreateConnection(uint8_t repeatMode)
{
    return {0x05, 0x04, 0x0D, 0x11, 0x22, 0x33, 0x44, 0x55,
            0x66, 0x18, 0xCC, repeatMode, 0x00, 0x00, 0x00, 0x01};
}

class ScanSignallingTest : public HciTest {
protected:
    void SetUp() override
    {
        HciTest::SetUp();
        CreateScanEvent();
        // Started after the event exists, so that the fixture's own setup calls are not among the
        // entries the tests count.
        ce::test::StartJournal();
    }

    // Data before signal, the same order the driver has to keep: whoever sees the event signalled
    // must already find the owner's value.
    void MarkByOtherParty()
    {
        SetEventData(ScanEvent(), kOtherParty);
        SetEvent(ScanEvent());
    }
    bool Signalled() const { return WaitForSingleObject(ScanEvent(), 0) == WAIT_OBJECT_0; }
    bool MarkedByDriver() const { return Signalled() && GetEventData(ScanEvent()) == 1; }
    bool HeldByOtherParty() const
    {
        return Signalled() && GetEventData(ScanEvent()) == kOtherParty;
    }
    // The driver marked the event: its data first, then the set (another
    // party that sees it signalled must find this driver's data), then its
    // timer. Only the writer under test makes these calls.
    static bool Marked()
    {
        const std::vector<std::pair<std::string, std::string>> steps = {
            {"SetEventData", "SCANINPROGRESS 1"},
            {"EventModify", "SET SCANINPROGRESS"},
            {"CreateThread", ""}};
        // Walks the journal once and moves to the next step only when the current one is found.
        // Other calls may lie between the steps, but the order must hold: if the set came before
        // the data, only the data would match and the walk would end with next at 1.
        size_t next = 0;
        for (const auto& entry : ce::test::Journal()) {
            // The bounds test comes first because next equals the number of steps once all are
            // found. The rfind at position 0 is a prefix test, so further arguments after the
            // expected text do not matter.
            if (next < steps.size() && entry.op == steps[next].first &&
                entry.args.rfind(steps[next].second, 0) == 0) {
                ++next;
            }
        }
        return next == steps.size();
    }
    // No mark was begun: this driver's data was never written, not even
    // for a moment before the other party's came back.
    static bool NoMarkAttempted() { return JournalExact("SetEventData", "SCANINPROGRESS 1") == 0; }
    // The wait behind another party's mark is made of 500 ms sleeps, so counting them gives the
    // length of the wait.
    static size_t Pauses() { return JournalExact("Sleep", "500"); }
    static size_t BatteryTests() { return JournalCount("WaitForSingleObject", "QvxBatteryLowMain"); }
    // The timer of this mark has run: it slept its time and cleared the mark.
    bool TimerRan(DWORD dwMilliseconds) const
    {
        // The timer runs in a thread of its own and may finish after SignalScan has returned,
        // hence the polling. Exactly one sleep of this length is required, so a second timer would
        // fail the check too.
        return WaitUntil([this, dwMilliseconds] {
            return qzv::test::DriverPauses(dwMilliseconds) == 1 && !Signalled();
        });
    }
};

// dwTimer is the inquiry's length in milliseconds, 1280 per unit. limit is the number of 500 ms
// pauses that fit into half of it.
struct InquiryCase {
    uint8_t length;
    DWORD dwTimer;
    size_t limit;
};

class InquiryWaitTest : public ScanSignallingTest,
                        public ::testing::WithParamInterface<InquiryCase> {};

// Behind a mark that another party never withdraws the inquiry pauses
// `limit` times, then marks the event itself for the inquiry's length.
TEST_P(InquiryWaitTest, WaitsAtMostHalfTheInquiryThenMarksForItsLength)
{
    const InquiryCase& c = GetParam();
    MarkByOtherParty();
    StackBuffer buffer = StackBuffer::Holding(Inquiry(c.length));

    EXPECT_TRUE(SignalScan(&buffer.desc));

    // The other party's mark stays throughout, so only the limit can end the wait.
    EXPECT_EQ(Pauses(), c.limit);
    EXPECT_TRUE(Marked());
    EXPECT_TRUE(TimerRan(c.dwTimer));
    EXPECT_EQ(buffer.Window(), Inquiry(c.length));
}

// Length 8 lasts 10240 ms; half is 5120 ms, which holds 10 whole pauses. Length 0x30 gives 61440
// ms and 61 pauses. For 0xFF the count would be 326, and 326 - 256 leaves 70.
INSTANTIATE_TEST_SUITE_P(Lengths, InquiryWaitTest,
                         ::testing::Values(InquiryCase{0, 0, 0}, InquiryCase{1, 1280, 1},
                                           InquiryCase{8, 10240, 10},
                                           InquiryCase{0x30, 61440, 61},
                                           // 326 pauses counted in 8 bits
                                           InquiryCase{0xFF, 326400, 70}),
                         [](const ::testing::TestParamInfo<InquiryCase>& info) {
                             return "Length" + std::to_string(info.param.length);
                         });

TEST_F(ScanSignallingTest, InquiryWithoutAnotherPartysMarkGoesAtOnce)
{
    SetEvent(g_hBatteryLowEvent);  // not consulted without a wait
    // The first pass finds the event unmarked, the second finds it carrying the driver's own data.
    // Neither is a reason to wait.
    for (bool ownMarkFirst : {false, true}) {
        if (ownMarkFirst) {
            SetEventData(ScanEvent(), 1);
            SetEvent(ScanEvent());
        }
        // Restarted in each pass, as the checks below would otherwise also find the calls of the
        // pass before.
        ce::test::StartJournal();
        StackBuffer buffer = StackBuffer::Holding(Inquiry(8));

        EXPECT_TRUE(SignalScan(&buffer.desc));

        EXPECT_EQ(Pauses(), 0u);
        EXPECT_EQ(BatteryTests(), 0u);
        EXPECT_TRUE(Marked());
        // Also keeps the passes apart: the first timer has to be finished before the second pass
        // sets its mark, or it could clear that one.
        EXPECT_TRUE(TimerRan(10240));
    }
}

TEST_F(ScanSignallingTest, BatteryLowBehindAnotherPartysMarkRefusesTheInquiry)
{
    MarkByOtherParty();
    SetEvent(g_hBatteryLowEvent);
    StackBuffer buffer = StackBuffer::Holding(Inquiry(8));

    EXPECT_FALSE(SignalScan(&buffer.desc));

    // The battery is tested before the first pause, so a battery already low refuses the inquiry
    // without any sleep.
    EXPECT_EQ(Pauses(), 0u);
    EXPECT_TRUE(HeldByOtherParty());
    EXPECT_TRUE(NoMarkAttempted());
    EXPECT_EQ(JournalCount("CreateThread"), 0u);
}

// These two pause for real: the test acts while the inquiry sleeps, once
// the journal shows the pause has begun.
class RealPauseTest : public ScanSignallingTest {
protected:
    void SetUp() override
    {
        ScanSignallingTest::SetUp();
        // With fast sleep on, the whole wait could be over before the test gets to act.
        ce::test::SetFastSleep(false);
        MarkByOtherParty();
    }

    // Runs SignalScan on a second thread and returns once its first pause is in the journal, so
    // the caller's next step falls into the wait. The future is taken before the task is moved
    // into the thread. Unlike one from std::async, it does not block when destroyed; TearDown
    // joins the thread instead.
    std::future<BOOL> StartInquiry()
    {
        std::packaged_task<BOOL()> task([this] { return SignalScan(&m_buffer.desc); });
        std::future<BOOL> result = task.get_future();
        m_writer = std::thread(std::move(task));
        EXPECT_TRUE(WaitUntil([] { return Pauses() >= 1; }));
        return result;
    }

    void TearDown() override
    {
        // Joined before anything is torn down, because the writer still uses the event and
        // m_buffer. This also covers a test that stopped early at a failed assertion.
        if (m_writer.joinable()) {
            m_writer.join();
        }
        ResetEvent(ScanEvent());
        ScanSignallingTest::TearDown();
    }

    // Length 0x30 allows 61 pauses, about 30 seconds of real sleep. An answer within the tests' 10
    // seconds therefore means that the wait ended early and did not reach its limit.
    StackBuffer m_buffer = StackBuffer::Holding(Inquiry(0x30));
    std::thread m_writer;
};

TEST_F(RealPauseTest, BatteryGoingLowDuringTheWaitRefusesTheInquiry)
{
    std::future<BOOL> result = StartInquiry();

    // The wait is already under way, so the refusal shows that the battery is tested again between
    // pauses and not just at the start.
    SetEvent(g_hBatteryLowEvent);

    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(HeldByOtherParty());
    EXPECT_TRUE(NoMarkAttempted());
}

TEST_F(RealPauseTest, WaitEndsAtTheNextTestOnceTheOtherPartyIsGone)
{
    ce::test::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);  // no 61 s timer
    std::future<BOOL> result = StartInquiry();
    // Taken before the mark is cleared and on the same steady clock, in microseconds, that the
    // journal entries are compared with.
    const uint64_t usecCleared = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());

    ResetEvent(ScanEvent());

    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    size_t pausesAfter = 0;
    for (const auto& entry : ce::test::Journal("Sleep")) {
        // Each comparison adds 0 or 1, which counts the pauses begun after the timestamp.
        pausesAfter += entry.args == "500" && entry.usec > usecCleared;
    }
    EXPECT_LE(pausesAfter, 1u);  // one may have begun just before the clear
    // Looks at the event itself, since Marked() also wants a CreateThread entry and that call was
    // made to fail. With no timer running, nothing clears the mark before this check.
    EXPECT_TRUE(MarkedByDriver());
}

// replaced tells whether the setting overrides the mode in the packet, which holds for 0, 1 and 2
// only.
struct RepeatModeCase {
    DWORD dwSetting;
    bool replaced;
};

class RepeatModeTest : public ScanSignallingTest,
                       public ::testing::WithParamInterface<RepeatModeCase> {};

TEST_P(RepeatModeTest, ConfiguredModeReplacesTheStacksChoice)
{
    const RepeatModeCase& c = GetParam();
    g_hci.ScanRepeatMode = c.dwSetting;
    MarkByOtherParty();  // a page does not wait for anyone
    // The stack's choice of 7 equals none of the settings used, so a replacement is visible in the
    // packet.
    StackBuffer buffer = StackBuffer::Holding(CreateConnection(0x07));

    EXPECT_TRUE(SignalScan(&buffer.desc));

    // Only byte 11 may differ; the rest of the command must come through as the stack wrote it.
    Bytes expected = CreateConnection(c.replaced ? static_cast<uint8_t>(c.dwSetting) : 0x07);
    EXPECT_EQ(buffer.Window(), expected);
    char szLine[64];
    std::snprintf(szLine, sizeof(szLine), "BT: Using Modified Scan Repeat Mode 0x%02x \r\n",
                  static_cast<unsigned>(c.dwSetting));
    EXPECT_EQ(Count(szLine), c.replaced ? 1u : 0u);
    // The shorter text would also catch a line that names a different mode from the one expected.
    EXPECT_EQ(Count("Scan Repeat Mode"), c.replaced ? 1u : 0u);
    EXPECT_EQ(Pauses(), 0u);
    EXPECT_TRUE(Marked());
    // A page is marked for a fixed 6000 ms, whichever mode is in force.
    EXPECT_TRUE(TimerRan(6000));
}

// 0x100 shows that the whole DWORD is compared: its low byte alone is 0, which would pass for a
// valid mode.
INSTANTIATE_TEST_SUITE_P(Settings, RepeatModeTest,
                         ::testing::Values(RepeatModeCase{0, true}, RepeatModeCase{1, true},
                                           RepeatModeCase{2, true}, RepeatModeCase{3, false},
                                           RepeatModeCase{0xFF, false},
                                           RepeatModeCase{0x100, false}),
                         [](const ::testing::TestParamInfo<RepeatModeCase>& info) {
                             return "Setting" + qzv::test::Hex(info.param.dwSetting);
                         });

struct Unsignalled {
    const char* name;
    Bytes packet;
};

class UnsignalledTest : public ScanSignallingTest,
                        public ::testing::WithParamInterface<Unsignalled> {};

// Other commands pass untouched, and a command too short to hold the field
// the step uses is neither looked into nor written past its end (the
// buffer ends with the window).
TEST_P(UnsignalledTest, PassesUntouchedAndUnmarked)
{
    // A setting that does replace the mode, so a Create Connection cut off before byte 11 would be
    // written past its end if its length were not checked.
    g_hci.ScanRepeatMode = 0;
    MarkByOtherParty();
    StackBuffer buffer = StackBuffer::Holding(GetParam().packet);

    EXPECT_TRUE(SignalScan(&buffer.desc));

    EXPECT_EQ(buffer.Window(), GetParam().packet);
    EXPECT_TRUE(HeldByOtherParty());
    EXPECT_TRUE(NoMarkAttempted());
    EXPECT_EQ(JournalCount("CreateThread"), 0u);
    EXPECT_EQ(Pauses(), 0u);
    // No timer was started that could clear the other party's mark, so the test takes it back
    // itself.
    ResetEvent(ScanEvent());
}

// InquiryCancel shares the inquiry's group byte and OtherGroup its first byte, so both opcode
// bytes have to match. The two cut-off commands have 6 and 11 bytes, each ending right before the
// byte the step would use, 6 and 11.
INSTANTIATE_TEST_SUITE_P(
    Packets, UnsignalledTest,
    ::testing::Values(Unsignalled{"InquiryCancel", {0x02, 0x04, 0x00}},
                      Unsignalled{"OtherGroup", {0x01, 0x0C, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
                      Unsignalled{"OneByte", {0x01}},
                      Unsignalled{"InquiryWithoutLength", {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E}},
                      Unsignalled{"CreateConnectionWithoutMode",
                                  {0x05, 0x04, 0x0D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x18,
                                   0xCC}}),
    [](const auto& info) { return std::string(info.param.name); });

// The signalling comes before the check for an open connection, so a refused write still leaves a
// mark. Its timer is what clears it, after the 1280 ms of length 1.
TEST_F(ScanSignallingTest, InquiryWhileClosedIsMarkedThenRefusedAsNotActive)
{
    StackBuffer buffer = StackBuffer::Holding(Inquiry(1));

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc), 0);

    EXPECT_EQ(Count("HCI_WritePacket - not active\r\n"), 1u);
    EXPECT_TRUE(Marked());
    EXPECT_TRUE(TimerRan(1280));
}

TEST_F(ScanSignallingTest, WithoutTheScanEventNothingWaitsOrIsMarked)
{
    CloseHandle(ScanEvent());
    // The shared handle is set to null after the close, so the driver finds no event at all and
    // does not use a closed handle.
    SHARED_SETP(g_hScanEvent, nullptr);
    ce::test::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);  // no straggling timer
    StackBuffer buffer = StackBuffer::Holding(Inquiry(8));

    EXPECT_TRUE(SignalScan(&buffer.desc));

    EXPECT_EQ(Pauses(), 0u);
    EXPECT_EQ(BatteryTests(), 0u);
    EXPECT_EQ(JournalCount("CreateThread"), 0u);  // the attempt failed before its entry
}

// dwData is what the event carries when the timer wakes: 1 for the driver's own mark, kOtherParty
// when someone else has taken the event over in the meantime.
struct TimerCase {
    const char* name;
    DWORD dwData;
    bool signalledAfter;
};

class ScanTimerTest : public ScanSignallingTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(ScanTimerTest, ClearsOnlyTheDriversOwnMark)
{
    SetEventData(ScanEvent(), GetParam().dwData);
    SetEvent(ScanEvent());

    // Called directly on the test's thread, so it has finished by the time the checks run. The
    // pointer parameter carries the sleep time in milliseconds, widened through uintptr_t to the
    // size of a pointer.
    EXPECT_EQ(ScanTimerThread(reinterpret_cast<LPVOID>(static_cast<uintptr_t>(250))), 0u);

    EXPECT_EQ(qzv::test::DriverPauses(250), 1u);
    // A mark taken over must survive the timer; clearing it would end the other party's scan
    // signal early.
    EXPECT_EQ(Signalled(), GetParam().signalledAfter);
    ResetEvent(ScanEvent());
}

INSTANTIATE_TEST_SUITE_P(Marks, ScanTimerTest,
                         ::testing::Values(TimerCase{"Own", 1, false},
                                           TimerCase{"TakenOver", kOtherParty, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hci_test
