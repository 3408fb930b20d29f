// The sleep protocol as the dispatch thread carries it out: received sleep
// bytes in each state, writes to a sleeping controller, and the power
// request that goes before a wake-up byte and before nothing else.
#include <future>

#include "transport_fixture.h"

namespace transport_test {
namespace {

// JournalCount() looks for this as a substring of an entry's arguments, so it has to follow the
// journal's own layout, and whatever comes after the control code is ignored.
constexpr const char* kPowerRequest = "COM2: 0x00321008";

class SleepProtocolTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        // Started before the link opens, so the counts in these tests are totals since SetUp() and
        // a power request made while opening would be noticed too.
        ce::test::StartJournal();
        OpenLink();
    }

    // A packet through a reader: every byte the controller sent before it
    // has been handled once this returns.
    void Sync()
    {
        // The marker is 8 bytes long, 3 of header and 5 of parameters. The dispatch thread takes
        // bytes in order, so its delivery shows that the earlier ones are done with.
        const Bytes marker = MakeEvent(0x13, {0x01, 0x02, 0x00, 0x01, 0x00});
        Bytes buffer(259);
        auto result = std::async(std::launch::async, [&] {
            return ReadPacket(&g_hci, buffer.data(), 259, 10000);
        });
        m_controller.Send(marker);
        ASSERT_EQ(marker.size(), result.get());
    }

    // The packet is captured by value, so the caller's copy may change or go away while the write
    // is still waiting.
    static std::future<BOOL> WriteAsync(const Bytes& packet, DWORD dwTimeout = 10000)
    {
        return std::async(std::launch::async, [packet, dwTimeout] {
            return WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), dwTimeout);
        });
    }

    // Receives one byte and checks how many power requests went before it.
    void ExpectByte(uint8_t b, size_t cPowerRequests)
    {
        ASSERT_EQ(Hex({b}), Hex(m_controller.Receive(1)));
        // Checked after the byte has arrived, and against the total so far: a second wake-up
        // exchange in the same test expects 2, not 1.
        EXPECT_EQ(cPowerRequests, JournalCount("DeviceIoControl", kPowerRequest));
    }
};

// One row of the state table. WakeUpIndWhileAsleep, for example, starts ASLEEP, receives 0x32, and
// must end AWAKE with 0x33 sent back after one power request.
struct ReceivedCase {
    const char* name;
    DWORD dwState;
    uint8_t bReceived;
    DWORD dwStateAfter;
    int iAnswer;  // the byte sent back, -1 for none
    size_t cPowerRequests;
};

class ReceivedSleepByteTest : public SleepProtocolTest,
                              public ::testing::WithParamInterface<ReceivedCase> {};

TEST_P(ReceivedSleepByteTest, MovesTheStateAndAnswers)
{
    const ReceivedCase& c = GetParam();
    // The state is stored directly and not reached through the protocol, so no earlier answer or
    // power request disturbs the counts of the row.
    SHARED_SET(g_hci.dwSleepState, c.dwState);
    m_controller.Send({c.bReceived});
    // Without this the checks could run before the dispatch thread has handled the byte, and rows
    // that expect no change would pass for nothing.
    Sync();
    EXPECT_EQ(c.dwStateAfter, SleepState());
    if (c.iAnswer >= 0) {
        EXPECT_EQ(Hex({static_cast<uint8_t>(c.iAnswer)}), Hex(m_controller.Receive(1)));
    }
    // For rows with an answer this rules out a second byte; for rows with -1 it is the check that
    // nothing was sent at all.
    EXPECT_EQ(0u, m_controller.Unread());
    EXPECT_EQ(c.cPowerRequests, JournalCount("DeviceIoControl", kPowerRequest));
}

// In these rows 0x30 is answered only while awake and ignored while waking, 0x32 is answered,
// after a power request, unless already awake, and the acknowledgements 0x31 and 0x33 set the
// state without an answer.
INSTANTIATE_TEST_SUITE_P(
    States, ReceivedSleepByteTest,
    ::testing::Values(
        ReceivedCase{"GoToSleepIndWhileAwake", SLEEP_STATE_AWAKE, 0x30, SLEEP_STATE_ASLEEP, 0x31, 0},
        ReceivedCase{"GoToSleepIndWhileAsleep", SLEEP_STATE_ASLEEP, 0x30, SLEEP_STATE_ASLEEP, -1, 0},
        ReceivedCase{"GoToSleepIndWhileWaking", SLEEP_STATE_WAKING, 0x30, SLEEP_STATE_WAKING, -1, 0},
        ReceivedCase{"GoToSleepAckUnasked", SLEEP_STATE_AWAKE, 0x31, SLEEP_STATE_ASLEEP, -1, 0},
        ReceivedCase{"WakeUpIndWhileAsleep", SLEEP_STATE_ASLEEP, 0x32, SLEEP_STATE_AWAKE, 0x33, 1},
        ReceivedCase{"WakeUpIndWhileWaking", SLEEP_STATE_WAKING, 0x32, SLEEP_STATE_AWAKE, 0x33, 1},
        ReceivedCase{"WakeUpIndWhileAwake", SLEEP_STATE_AWAKE, 0x32, SLEEP_STATE_AWAKE, -1, 0},
        ReceivedCase{"WakeUpAckUnasked", SLEEP_STATE_ASLEEP, 0x33, SLEEP_STATE_AWAKE, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SleepProtocolTest, WriteToSleepingControllerWakesItFirst)
{
    m_controller.Send({HCI_GO_TO_SLEEP_IND});
    ExpectByte(HCI_GO_TO_SLEEP_ACK, 0);
    const Bytes packet = MakeAcl(0x0001, Pattern(40, 0x31));
    auto result = WriteAsync(packet);
    ExpectByte(HCI_WAKE_UP_IND, 1);
    // Read as soon as the wake-up byte is on the line, so the driver has to enter WAKING without
    // waiting for the controller's reply.
    EXPECT_EQ(SLEEP_STATE_WAKING, SleepState());
    // The writer is held until the acknowledgement below; the packet must not follow the wake-up
    // byte by itself.
    EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::seconds(0)));
    m_controller.Send({HCI_WAKE_UP_ACK});
    EXPECT_EQ(Hex(packet), Hex(m_controller.Receive(packet.size())));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(SLEEP_STATE_AWAKE, SleepState());
    // No power request before the packet itself.
    EXPECT_EQ(1u, JournalCount("DeviceIoControl", kPowerRequest));
}

TEST_F(SleepProtocolTest, CrossedWakeUpsAreAnsweredAndThePacketFollows)
{
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    const Bytes packet = MakeEvent(0x01, {0x02});  // any type goes out unchanged
    auto result = WriteAsync(packet);
    ExpectByte(HCI_WAKE_UP_IND, 1);
    m_controller.Send({HCI_WAKE_UP_IND});
    // The controller's own wake-up stands in for the acknowledgement, which this test never sends.
    // Answering it costs a second power request, hence 2, and then releases the packet.
    ExpectByte(HCI_WAKE_UP_ACK, 2);
    EXPECT_EQ(Hex(packet), Hex(m_controller.Receive(packet.size())));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(SLEEP_STATE_AWAKE, SleepState());
}

TEST_F(SleepProtocolTest, SleepBytesInsideAPacketAreData)
{
    // Header and payload full of 0x30-0x33.
    const Bytes packet = MakeAcl(0x3231, {0x30, 0x31, 0x32, 0x33, 0x30, 0x32});
    Bytes buffer(300);
    auto result = std::async(std::launch::async, [&] {
        return ReadPacket(&g_hci, buffer.data(), 300, 10000);
    });
    for (uint8_t b : packet) {
        // Sent one at a time, so that the driver meets every byte alone in the middle of the
        // packet. The handle 0x3231 puts 0x31 and 0x32 into the header as well.
        m_controller.SendAndWaitTaken({b});
    }
    ASSERT_EQ(packet.size(), result.get());
    buffer.resize(packet.size());
    EXPECT_EQ(Hex(packet), Hex(buffer));
    // Gives a wrongly interpreted byte time to show itself as an answer, a state change or a power
    // request before the checks that follow.
    Sync();
    EXPECT_EQ(0u, m_controller.Unread());
    EXPECT_EQ(SLEEP_STATE_AWAKE, SleepState());
    EXPECT_EQ(0u, JournalCount("DeviceIoControl", kPowerRequest));
}

// The power request goes right before the wake-up byte: in the platform's
// journal it comes after every earlier write of the port and before the
// byte's own write, with no other write of the port between them.
struct WakeUpOrderCase {
    const char* name;
    DWORD dwState;
    int iReceived;  // the byte the controller sends first, -1: a packet is written
    uint8_t bWakeUp;
};

class WakeUpOrderTest : public SleepProtocolTest,
                        public ::testing::WithParamInterface<WakeUpOrderCase> {};

TEST_P(WakeUpOrderTest, PowerRequestComesRightBeforeTheWakeUpByte)
{
    const WakeUpOrderCase& c = GetParam();
    SHARED_SET(g_hci.dwSleepState, c.dwState);
    const Bytes packet = MakeAcl(0x0001, Pattern(8, 0x41));
    std::future<BOOL> write;
    if (c.iReceived < 0) {
        write = WriteAsync(packet);
    } else {
        m_controller.Send({static_cast<uint8_t>(c.iReceived)});
    }
    ASSERT_EQ(Hex({c.bWakeUp}), Hex(m_controller.Receive(1)));
    if (write.valid()) {
        m_controller.Send({HCI_WAKE_UP_ACK});
        EXPECT_EQ(Hex(packet), Hex(m_controller.Receive(packet.size())));
        EXPECT_TRUE(write.get());
    }
    const std::vector<ce::test::JournalEntry> journal = ce::test::Journal();
    const std::string wakeUpWrite = "COM2: " + Hex({c.bWakeUp}) + " n=1";
    std::vector<size_t> powerAt;
    std::vector<size_t> writeAt;
    size_t wakeUpAt = journal.size();
    for (size_t i = 0; i < journal.size(); i++) {
        if (journal[i].op == "DeviceIoControl" && journal[i].args.find(kPowerRequest) == 0) {
            powerAt.push_back(i);
        } else if (journal[i].op == "WriteFile" && journal[i].args.find("COM2: ") == 0) {
            writeAt.push_back(i);
            if (journal[i].args == wakeUpWrite) {
                wakeUpAt = i;
            }
        }
    }
    ASSERT_LT(wakeUpAt, journal.size()) << "no write of " << wakeUpWrite;
    ASSERT_EQ(1u, powerAt.size());  // and none before the packet itself
    EXPECT_LT(powerAt[0], wakeUpAt);
    for (size_t at : writeAt) {
        EXPECT_FALSE(at > powerAt[0] && at < wakeUpAt) << "a write between the power request and the wake-up byte: "
                                                       << journal[at].args;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WakeUps, WakeUpOrderTest,
    ::testing::Values(WakeUpOrderCase{"WakeUpIndBeforeAPacket", SLEEP_STATE_ASLEEP, -1, HCI_WAKE_UP_IND},
                      WakeUpOrderCase{"WakeUpAckWhileAsleep", SLEEP_STATE_ASLEEP, HCI_WAKE_UP_IND, HCI_WAKE_UP_ACK},
                      WakeUpOrderCase{"WakeUpAckWhileWaking", SLEEP_STATE_WAKING, HCI_WAKE_UP_IND, HCI_WAKE_UP_ACK}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailedAnswerCase {
    const char* name;
    DWORD dwState;
    uint8_t bReceived;
    const char* line;
};

class FailedAnswerTest : public SleepProtocolTest,
                         public ::testing::WithParamInterface<FailedAnswerCase> {};

TEST_P(FailedAnswerTest, EndsTheThreadAndKeepsTheState)
{
    const FailedAnswerCase& c = GetParam();
    SHARED_SET(g_hci.dwSleepState, c.dwState);
    // The link is open and no writer runs, so the next WriteFile is the answer to the byte sent
    // below.
    ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    m_controller.Send({c.bReceived});
    ASSERT_TRUE(m_link.WaitThreadEnded());
    EXPECT_EQ(1u, Count(c.line));
    EXPECT_EQ(1u, SHARED_GET(g_hci.fStopThread));
    // The new state may be stored only after the answer is out: a failed answer to 0x30 leaves
    // AWAKE, not ASLEEP. The thread has ended by now, so the value cannot change any more.
    EXPECT_EQ(c.dwState, SleepState());
    EXPECT_EQ(0u, Recoveries());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedAnswerTest,
    ::testing::Values(
        FailedAnswerCase{"GoToSleepAck", SLEEP_STATE_AWAKE, 0x30,
                         "HCI: ProcessSleepInd(): Send GoToSleepAck failed\r\n"},
        FailedAnswerCase{"WakeUpAck", SLEEP_STATE_ASLEEP, 0x32,
                         "HCI: ProcessWakeUpInd(): Send WakeUpAck failed\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace transport_test
