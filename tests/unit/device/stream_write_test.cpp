// QZV_Write: one raw H4 packet to the controller through the dispatch
// thread, sent unchanged; the bounds, the closed connection, a failed send
// and writers that share the one write buffer.
#include <algorithm>
#include <mutex>
#include <thread>

#include "device_fixture.h"

namespace device_test {
namespace {

const std::string kHardwareOff = "ERROR: QZV_Write:: BT Hardware Off \r\n";
const std::string kWriteFailed = "ERROR: QZV_Write:: WritePacket failed\r\n";

// An ACL data packet of cbTotal bytes, type byte included, whose payload
// carries the mark; the simulator's sink takes it without an answer.
Bytes AclPacket(size_t cbTotal, uint8_t mark)
{
    const size_t cbPayload = cbTotal - 5;
    Bytes packet = {0x02, 0x01, 0x20, static_cast<uint8_t>(cbPayload),
                    static_cast<uint8_t>(cbPayload >> 8)};
    for (size_t i = 0; i < cbPayload; ++i) {
        packet.push_back(static_cast<uint8_t>(mark + i));
    }
    return packet;
}

class StreamWriteTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        m_controller->SetFrameObserver([this](sim::Direction direction, const Bytes& item) {
            if (direction == sim::Direction::kIn && !item.empty() && item[0] == 0x02) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(item);
            }
        });
    }

    // A controller that takes data without answering: no reader is needed
    // to keep the dispatch thread free for the writes.
    void Unanswering()
    {
        m_controller->Update([](sim::Config& config) { config.silent = true; });
    }

    void TearDown() override
    {
        m_controller->SetFrameObserver(nullptr);
        DeviceTest::TearDown();
    }

    std::vector<Bytes> Received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    std::vector<std::string> WriteLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : Lines()) {
            if (line.find("QZV_Write") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    mutable std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

enum class Link { kClosed, kOpen, kAsleepForGood };

struct WriteCase {
    const char* name;
    Link link;
    size_t cbPacket;
    bool nullBuffer;
    DWORD dwResult;
    bool sent;
    std::vector<std::string> lines;
};

class StreamWriteCaseTest : public StreamWriteTest,
                            public ::testing::WithParamInterface<WriteCase> {};

TEST_P(StreamWriteCaseTest, SendsOnePacketOrNothing)
{
    const WriteCase& c = GetParam();
    if (c.link == Link::kAsleepForGood) {
        // The wake-up is never answered: the hand-off runs out of time.
        SetTransportValue(u"DriverTimeout", 200);
        m_controller->Update([](sim::Config& config) { config.answerWakeUp = false; });
    }
    if (c.link == Link::kOpen) {
        Unanswering();
    }
    if (c.link != Link::kClosed) {
        Open();
    }
    if (c.link == Link::kAsleepForGood) {
        ASSERT_TRUE(m_controller->RequestSleep());
        ASSERT_TRUE(hci_test::WaitUntil(
            [this] { return m_controller->GetSleepState() == sim::SleepState::kAsleep; }));
    }
    const Bytes packet = AclPacket(c.cbPacket, 0x40);

    const DWORD dwResult =
        QZV_Write(1, c.nullBuffer ? nullptr : packet.data(), static_cast<DWORD>(packet.size()));

    EXPECT_EQ(dwResult, c.dwResult);
    EXPECT_EQ(WriteLines(), c.lines);
    std::vector<Bytes> expected;
    if (c.sent) {
        expected.push_back(packet);
    }
    if (c.link == Link::kOpen) {
        // The line keeps its order: once a packet written after this one
        // has arrived, whatever this call sent has arrived before it.
        const Bytes marker = AclPacket(5, 0);
        ASSERT_EQ(QZV_Write(1, marker.data(), static_cast<DWORD>(marker.size())), marker.size());
        expected.push_back(marker);
        ASSERT_TRUE(hci_test::WaitUntil(
            [this] { return !Received().empty() && Received().back().size() == 5; }));
    }
    EXPECT_EQ(Received(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, StreamWriteCaseTest,
    ::testing::Values(
        WriteCase{"Largest", Link::kOpen, 259, false, 259, true, {}},
        WriteCase{"OneTooMany", Link::kOpen, 260, false, 0, false, {}},
        WriteCase{"MissingBuffer", Link::kOpen, 259, true, 0, false, {}},
        WriteCase{"WhileClosed", Link::kClosed, 5, false, 0, false, {kHardwareOff}},
        WriteCase{"TooLargeWhileClosed", Link::kClosed, 260, false, 0, false, {}},
        WriteCase{"SendFails", Link::kAsleepForGood, 5, false, 0, false, {kWriteFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writers share the one write buffer: each packet must leave exactly as
// its writer gave it, never overwritten by another writer's copy.
TEST_F(StreamWriteTest, ConcurrentWritersEachSendTheirOwnPacket)
{
    Unanswering();
    Open();
    constexpr int kWriters = 4;
    constexpr int kPackets = 25;
    std::vector<Bytes> sent;
    for (int w = 0; w < kWriters; ++w) {
        for (int p = 0; p < kPackets; ++p) {
            sent.push_back(AclPacket(200 + w, static_cast<uint8_t>(w * 64 + p)));
        }
    }
    std::vector<std::thread> writers;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&sent, &failures, w] {
            for (int p = 0; p < kPackets; ++p) {
                const Bytes& packet = sent[w * kPackets + p];
                const DWORD cb = static_cast<DWORD>(packet.size());
                if (QZV_Write(1, packet.data(), cb) != cb) {
                    ++failures[w];
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }

    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    ASSERT_TRUE(hci_test::WaitUntil([this, &sent] { return Received().size() >= sent.size(); }));
    std::vector<Bytes> received = Received();
    std::sort(received.begin(), received.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace device_test
