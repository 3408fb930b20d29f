// What the simulator writes, framed by the dispatch thread: packets split
// at every byte offset, the largest event, oversize events, and the sleep
// protocol in both directions with a controller that really sleeps.
#include "sim/h4.h"
#include "sim_transport.h"

namespace transport_test {
namespace {

using std::chrono::microseconds;

// Runs the transport against the controller simulator: a test starts it, makes it send or fall
// asleep, and checks what ReadPacket or WritePacket gives. Packets are compared as hex text, so
// that a failure shows the bytes. Where recoveries are counted, none may happen while framing
// holds, and exactly one when the test provokes a failure.
class SimLinkTest : public SimTransportTest {};

// One row of the split test: send makes the simulator emit a packet, expected is that packet as
// the reader must get it, and name ends the test's name.
struct SplitCase {
    const char* name;
    std::function<void(sim::Controller&)> send;
    Bytes expected;
};

std::vector<SplitCase> SplitCases()
{
    const Bytes payload = Pattern(27, 0x30);  // sleep bytes inside, as data
    // The expected parameters count up 0, 1, 2 to 39, and must match what the simulator puts in an
    // event of 40.
    Bytes params(40);
    for (size_t i = 0; i < params.size(); i++) {
        params[i] = static_cast<uint8_t>(i);
    }
    return {
        {"Acl", [payload](sim::Controller& c) { c.InjectAcl(0x0042, payload); },
         sim::MakeAcl(0x0042, 0x2, payload)},
        {"Event", [](sim::Controller& c) { c.InjectOversizeEvent(40, 0xFF); },
         sim::MakeEvent(0xFF, params)},
    };
}

class SimSplitTest : public SimLinkTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SimSplitTest, PacketCutAtEveryOffsetIsDeliveredWhole)
{
    StartSim();
    const SplitCase& c = GetParam();
    // Cuts run from 1 to size - 1, so both parts have at least one byte. The event is 3 + 40 = 43
    // bytes long, which gives cuts 1 to 42.
    for (size_t cut = 1; cut < c.expected.size(); cut++) {
        // The split is set again before each send, as it applies to the next packet.
        m_sim->SplitNext({cut}, microseconds(300));
        c.send(*m_sim);
        ASSERT_EQ(Hex(c.expected), Hex(ReadData())) << "cut at " << cut;
    }
    // And in single bytes.
    m_sim->SplitNext({}, microseconds(50));
    c.send(*m_sim);
    EXPECT_EQ(Hex(c.expected), Hex(ReadData()));
    EXPECT_EQ(0u, Recoveries());
}

INSTANTIATE_TEST_SUITE_P(Packets, SimSplitTest, ::testing::ValuesIn(SplitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimLinkTest, LargestEventGives258AndAnOversizeOneIsDrained)
{
    StartSim();
    // One byte more than the largest event, 3 + 255 = 258, so the count isn't limited by the
    // buffer.
    Bytes buffer(259);
    m_sim->InjectOversizeEvent(255, 0xFF);
    EXPECT_EQ(258u, ReadPacket(&g_hci, buffer.data(), 259, 10000));
    // Into the 32 bytes of a command reply buffer: drained, reader gets 0.
    m_sim->InjectOversizeEvent(255, 0xFF);
    EXPECT_EQ(0u, ReadPacket(&g_hci, buffer.data(), 32, 10000));
    // The next packet is framed where it starts.
    m_sim->InjectAcl(0x0001, {0x01, 0x02, 0x03});
    EXPECT_EQ(Hex(sim::MakeAcl(0x0001, 0x2, {0x01, 0x02, 0x03})), Hex(ReadData()));
    EXPECT_EQ(0u, Recoveries());
}

TEST_F(SimLinkTest, GarbageBetweenPacketsStartsOneRecovery)
{
    StartSim();
    m_sim->InjectGarbage(0xFF);
    m_sim->InjectAcl(0x0001, {0x01});  // never read: the thread has ended
    // The counts below are read only once the thread and its recovery are over, when they can no
    // longer change.
    ASSERT_TRUE(m_link.WaitThreadEnded());
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
    EXPECT_EQ(1u, Count("ERROR! HCI:DispatchThread: Recv ff\r\n"));
}

TEST_F(SimLinkTest, WriteToASleepingControllerWakesItAndGetsTheAnswer)
{
    StartSim();
    ASSERT_TRUE(m_sim->RequestSleep());
    // Without this wait the write could overtake the sleep request, and no wake-up would be needed
    // or counted.
    ASSERT_TRUE(m_sim->WaitUntil(
        [](const sim::Stats& s) { return s.sleepState == sim::SleepState::kAsleep; },
        milliseconds(10000)));
    // A Reset command: opcode 0x0C03 with its low byte first, then a parameter length of 0.
    const Bytes reset = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    EXPECT_TRUE(WritePacket(&g_hci, reset.data(), 4, 10000));
    EXPECT_EQ(Hex(sim::MakeCommandComplete(0x0C03, {0x00})), Hex(ReadData()));
    const sim::Stats stats = m_sim->GetStats();
    EXPECT_EQ(1u, stats.wakeUpIndReceived);
    EXPECT_EQ(0u, stats.packetsWhileAsleep);
    EXPECT_EQ(SLEEP_STATE_AWAKE, SleepState());
}

TEST_F(SimLinkTest, SleepingControllerWakesTheHostBeforeItSends)
{
    StartSim();
    ASSERT_TRUE(m_sim->RequestSleep());
    // Waits for the host's own view of the sleep state, as it is the host that must be woken here.
    ASSERT_TRUE(WaitUntil([] { return SleepState() == SLEEP_STATE_ASLEEP; }));
    m_sim->InjectAcl(0x0007, Pattern(100, 3));
    EXPECT_EQ(Hex(sim::MakeAcl(0x0007, 0x2, Pattern(100, 3))), Hex(ReadData()));
    EXPECT_EQ(SLEEP_STATE_AWAKE, SleepState());
    EXPECT_EQ(1u, m_sim->GetStats().wakeUpAckReceived);
}

TEST_F(SimLinkTest, ControllerThatNeverAnswersTheWakeUpFailsTheWriteOnce)
{
    sim::Config config;
    // Must be set before StartSim, which hands the settings to the controller as it is built.
    config.answerWakeUp = false;
    StartSim(config);
    ASSERT_TRUE(m_sim->RequestSleep());
    ASSERT_TRUE(WaitUntil([] { return SleepState() == SLEEP_STATE_ASLEEP; }));
    const Bytes reset = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    EXPECT_FALSE(WritePacket(&g_hci, reset.data(), 4, 300));
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
    // No command counted means the reset was not sent ahead of the missing wake-up answer.
    EXPECT_EQ(0u, m_sim->GetStats().commands);
}

}  // namespace
}  // namespace transport_test
