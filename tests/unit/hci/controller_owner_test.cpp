// Who owns the controller: from an HCI Reset until the end of the
// configuration it brings, nobody else's packet reaches the controller and
// none of the configuration's answers reaches the stack; every command gets
// its own answer, in order. And test mode after the stack has let go: what
// the controller sends is consumed, raw writes go on working.
#include <algorithm>
#include <atomic>

#include "lifecycle_fixture.h"

namespace hci_test {
namespace {

using std::chrono::milliseconds;

constexpr uint16_t kOpReset = 0x0C03;
constexpr uint16_t kOpReadLocalVersion = 0x1001;
constexpr uint16_t kOpReadBdAddr = 0x1009;
constexpr uint16_t kOpLeReadFeatures = 0x2003;
constexpr uint16_t kOpPcmConfig = 0xFD06;

// A command as H4 (type byte first).
Bytes Command(uint16_t wOpcode)
{
    return {0x01, static_cast<uint8_t>(wOpcode & 0xFF), static_cast<uint8_t>(wOpcode >> 8), 0x00};
}

uint16_t OpcodeOf(const Bytes& command)
{
    return static_cast<uint16_t>(command[1] | (command[2] << 8));
}

// The stack's reader: every packet HCI_ReadPacket delivers, in order.
class StackReader {
public:
    void Start()
    {
        m_thread = std::thread([this] {
            StackBuffer buffer(1100);
            while (!m_stop) {
                DWORD dwType = 0;
                if (HCI_ReadPacket(&dwType, &buffer.desc) != 1) {
                    if (!m_stop && SHARED_GET(g_hci.opened)) {
                        ++m_failures;
                    }
                    if (!SHARED_GET(g_hci.opened)) {
                        return;
                    }
                    continue;
                }
                const Bytes window = buffer.Window();
                std::lock_guard<std::mutex> lock(m_mutex);
                if (dwType == HCI_PACKET_EVENT && window.size() >= 5 && window[0] == 0x0E) {
                    m_completes.push_back(static_cast<uint16_t>(window[3] | (window[4] << 8)));
                }
            }
        });
    }
    // The close that follows lets a blocked read go.
    void Stop(const std::function<void()>& close)
    {
        m_stop = true;
        close();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::vector<uint16_t> Completes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completes;
    }
    int Failures() const { return m_failures; }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failures{0};
    std::mutex m_mutex;
    std::vector<uint16_t> m_completes;
};

// How a caller sends: the stack through HCI_WritePacket, a program through
// QZV1:.
enum class Via { kStack, kStream };

bool Send(Via via, const Bytes& command)
{
    if (via == Via::kStack) {
        StackBuffer buffer = StackBuffer::Holding(Bytes(command.begin() + 1, command.end()));
        return HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc) == 1;
    }
    return LifecycleTest::StreamWrite(command) == command.size();
}

class ControllerOwnerTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        AnswerServiceCommands();
    }
    void TearDown() override
    {
        ce::test::ReleaseAllHolds();
        if (m_writer.joinable()) {
            m_writer.join();
        }
        m_reader.Stop([this] { CloseAll(); });
        LifecycleTest::TearDown();
    }

    // The opcodes the controller received, in order.
    std::vector<uint16_t> ControllerOpcodes() const
    {
        std::vector<uint16_t> opcodes;
        for (const Bytes& command : m_controller->Commands()) {
            opcodes.push_back(OpcodeOf(command));
        }
        return opcodes;
    }

    // What the controller receives for one Reset: the Reset and its
    // configuration (the fixture's script is empty; no sleep mode, no
    // power tables).
    static std::vector<uint16_t> ResetAndConfiguration()
    {
        return {kOpReset, kOpReadLocalVersion, kOpPcmConfig};
    }

    bool WaitCompletes(size_t count)
    {
        return WaitUntil([this, count] { return m_reader.Completes().size() >= count; });
    }

    void ExpectNoFault()
    {
        for (const char* line : {"StartScript Failed", "RECOVER BT", "WaitForSingleObject timeout",
                                 "WritePacket failed", "ReadPacket return zero"}) {
            EXPECT_EQ(Count(line), 0u) << line;
        }
        EXPECT_EQ(Recoveries(), 0u);
        EXPECT_EQ(m_reader.Failures(), 0);
    }

    StackReader m_reader;
    std::thread m_writer;
};

struct Overlap {
    const char* name;
    Via via;                        // how every packet is sent
    std::vector<uint16_t> behind;  // sent while the first Reset's configuration runs
};

void PrintTo(const Overlap& overlap, std::ostream* os)
{
    *os << overlap.name;
}

class ConfigurationOverlapTest : public ControllerOwnerTest,
                                 public ::testing::WithParamInterface<Overlap> {
protected:
    // After a Reset and the packets behind it: the controller got the Reset,
    // its configuration, then each packet (a Reset with a configuration of
    // its own); the stack got the Reset's answer and each command's, in
    // that order, and no other.
    void ExpectAnswersInOrder(const std::vector<uint16_t>& behind)
    {
        std::vector<uint16_t> expectedStack = {kOpReset};
        std::vector<uint16_t> expectedController = ResetAndConfiguration();
        for (uint16_t wOpcode : behind) {
            expectedStack.push_back(wOpcode);
            if (wOpcode == kOpReset) {
                const std::vector<uint16_t> again = ResetAndConfiguration();
                expectedController.insert(expectedController.end(), again.begin(), again.end());
            } else {
                expectedController.push_back(wOpcode);
            }
        }
        ASSERT_TRUE(WaitCompletes(expectedStack.size()));
        EXPECT_EQ(m_reader.Completes(), expectedStack);
        EXPECT_EQ(ControllerOpcodes(), expectedController);
        ExpectNoFault();
    }
};

// The configuration is held inside (its pause after the script) while the
// caller sends the next packets one after the other, as a host that does
// not wait for its Reset's answer does. They reach the controller after
// the configuration, each Reset brings its own, and the stack gets the
// answers to its commands and no other.
TEST_P(ConfigurationOverlapTest, PacketsWaitForTheConfigurationAndGetTheirOwnAnswers)
{
    const Overlap& overlap = GetParam();
    Open();
    m_reader.Start();
    m_controller->ClearCommands();
    ce::test::StartJournal();
    const int held = ce::test::HoldAt("Sleep", "3");

    ASSERT_TRUE(Send(overlap.via, Command(kOpReset)));
    ASSERT_TRUE(ce::test::WaitHeld(held, 10000)) << "the configuration did not start";

    std::atomic<int> sent{0};
    m_writer = std::thread([&overlap, &sent] {
        for (uint16_t wOpcode : overlap.behind) {
            if (Send(overlap.via, Command(wOpcode))) {
                ++sent;
            }
        }
    });
    // Time for a packet that is let through to reach the controller (the
    // outcome does not depend on it: a packet held back stays back).
    m_controller->WaitUntil([](const sim::Stats& stats) { return stats.commands >= 4; },
                            milliseconds(300));
    ce::test::ReleaseHold(held);
    m_writer.join();

    EXPECT_EQ(sent.load(), static_cast<int>(overlap.behind.size()));
    ExpectAnswersInOrder(overlap.behind);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ConfigurationOverlapTest,
    ::testing::Values(Overlap{"StackResetThenLeFeatures", Via::kStack, {kOpReset, kOpLeReadFeatures}},
                      Overlap{"StackReadBdAddr", Via::kStack, {kOpReadBdAddr}},
                      Overlap{"StreamResetTwice", Via::kStream, {kOpReset}},
                      Overlap{"StreamReadBdAddr", Via::kStream, {kOpReadBdAddr}}),
    [](const auto& info) { return std::string(info.param.name); });

// The packets right behind a Reset, before its answer has come (the
// controller holds it back here until the test lets it go), as a host
// sends them that does not wait for it: they go out only after the Reset's
// configuration, and the stack gets the answers to its commands, in order,
// and none of the configuration's.
TEST_P(ConfigurationOverlapTest, PacketsRightBehindAResetWaitForItsConfiguration)
{
    const Overlap& overlap = GetParam();
    Open();
    m_reader.Start();
    m_controller->ClearCommands();
    std::atomic<bool> swallow{true};
    m_controller->SetHooks(
        [&swallow](sim::CommandContext& context) {
            if (context.opcode == kOpReset && swallow.exchange(false)) {
                context.handled = true;  // no answer yet
            }
        },
        nullptr);

    std::atomic<int> sent{0};
    m_writer = std::thread([&overlap, &sent] {
        sent += Send(overlap.via, Command(kOpReset)) ? 1 : 0;
        for (uint16_t wOpcode : overlap.behind) {
            sent += Send(overlap.via, Command(wOpcode)) ? 1 : 0;
        }
    });
    ASSERT_TRUE(m_controller->WaitUntil([](const sim::Stats& s) { return s.commands >= 1; },
                                        milliseconds(10000)));
    // As above: time for a packet let through to arrive, no more.
    const size_t total = 1 + overlap.behind.size();
    m_controller->WaitUntil([total](const sim::Stats& stats) { return stats.commands >= total; },
                            milliseconds(300));
    m_controller->InjectRaw({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    m_writer.join();
    m_controller->SetHooks(nullptr, nullptr);

    EXPECT_EQ(sent.load(), static_cast<int>(total));
    ExpectAnswersInOrder(overlap.behind);
}

// A writer that the configuration holds back for longer than its own
// time-out gives up with a line that says why; nothing went out, and no
// recovery starts: the link is sound, only busy.
TEST_F(ControllerOwnerTest, WriterHeldPastItsTimeOutFailsWithoutARecovery)
{
    SetTransportValue(u"DriverTimeout", 300);
    Open();
    m_reader.Start();
    m_controller->ClearCommands();
    ce::test::StartJournal();
    const int held = ce::test::HoldAt("Sleep", "3");
    ASSERT_TRUE(Send(Via::kStack, Command(kOpReset)));
    ASSERT_TRUE(ce::test::WaitHeld(held, 10000));

    EXPECT_FALSE(Send(Via::kStack, Command(kOpReadBdAddr)));
    EXPECT_EQ(Count("ERROR: HCI!WritePacket: Controller still held by the configuration after a reset (300 ms)\r\n"),
              1u);
    ce::test::ReleaseHold(held);

    ASSERT_TRUE(WaitCompletes(1));
    EXPECT_EQ(m_reader.Completes(), (std::vector<uint16_t>{kOpReset}));
    EXPECT_EQ(ControllerOpcodes(), ResetAndConfiguration());
    EXPECT_EQ(Recoveries(), 0u);
    EXPECT_EQ(Count("RECOVER BT"), 0u);
}

// A Reset the controller never answers holds the others back only for the
// driver's time: then the next command goes out and is answered.
TEST_F(ControllerOwnerTest, UnansweredResetHoldsOthersOnlyForTheDriverTimeOut)
{
    SetTransportValue(u"DriverTimeout", 300);
    Open();
    m_reader.Start();
    m_controller->ClearCommands();
    m_controller->SetHooks(
        [](sim::CommandContext& context) {
            if (context.opcode == kOpReset) {
                context.handled = true;  // never answered
            }
        },
        nullptr);

    ASSERT_TRUE(Send(Via::kStack, Command(kOpReset)));
    EXPECT_TRUE(Send(Via::kStack, Command(kOpReadBdAddr)));
    ASSERT_TRUE(WaitCompletes(1));
    m_controller->SetHooks(nullptr, nullptr);

    EXPECT_EQ(m_reader.Completes(), (std::vector<uint16_t>{kOpReadBdAddr}));
    EXPECT_EQ(ControllerOpcodes(), (std::vector<uint16_t>{kOpReset, kOpReadBdAddr}));
    ExpectNoFault();
}

// Test mode, the radio switched off, the stack gone: raw commands reach the
// controller one after the other, their answers are consumed (the port
// still carries them), and nothing fails or restarts the link.
TEST_F(ControllerOwnerTest, TestModeWithoutAReaderConsumesWhatTheControllerSends)
{
    Open();
    ASSERT_TRUE(SetTestMode(1));
    ASSERT_TRUE(SetPowerState(D4));  // the stack closes; test mode keeps the link
    ASSERT_EQ(SHARED_GET(g_hci.opened), 1u);
    m_controller->ClearCommands();
    const uint64_t eventsBefore = m_controller->GetStats().eventsOut;

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        ASSERT_EQ(StreamWrite(Command(kOpReadLocalVersion)), 4u);
        ASSERT_TRUE(m_controller->WaitUntil(
            [eventsBefore, i](const sim::Stats& stats) {
                return stats.eventsOut >= eventsBefore + static_cast<uint64_t>(i) + 1;
            },
            milliseconds(10000)));
    }

    EXPECT_EQ(m_controller->Commands().size(), 3u);
    EXPECT_EQ(SHARED_GET(g_hci.fStopThread), 0u);
    EXPECT_TRUE(WaitUntil([] { return SHARED_GET(g_hci.dwConsumedPackets) == 3; }));
    EXPECT_EQ(Count("packets from the controller are consumed"), 1u);

    // The stack comes back (switch-on: it opens the link test mode kept)
    // and reads again: packets are its own once more.
    ASSERT_TRUE(SetPowerState(D0));
    m_reader.Start();
    ASSERT_EQ(WriteCommand(ReadBdAddr()), 1);
    ASSERT_TRUE(WaitCompletes(1));
    EXPECT_EQ(m_reader.Completes(), (std::vector<uint16_t>{kOpReadBdAddr}));
    EXPECT_EQ(SHARED_GET(g_hci.dwConsumedPackets), 3u);
    ExpectNoFault();
}

}  // namespace
}  // namespace hci_test
