// The order in which the tap records the two directions.
#include <gtest/gtest.h>

#include "host/lib/monitor.h"
#include "host/lib/packet_tap.h"
#include "host/lib/timeline_capture.h"
#include "host_fixture.h"

namespace hosttest {
namespace {

using qzv::host::Bytes;
using qzv::host::Direction;
using qzv::host::PacketTap;

const Bytes kReset{0x01, 0x03, 0x0C, 0x00};
const Bytes kResetComplete{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Bytes kEvent{0x04, 0x10, 0x01, 0x00};

class PacketTapTest : public HostTest {
protected:
    std::vector<bool> Directions()
    {
        std::string error;
        std::vector<bool> received;
        for (const SnoopRecord& record : ReadBtsnoop(Path("tap.btsnoop"), &error)) {
            received.push_back(record.received);
        }
        EXPECT_EQ(error, "");
        return received;
    }
    PacketTap m_tap;
};

// The answer arrives while its command is still inside the driver.
TEST_F(PacketTapTest, AnAnswerThatOvertakesItsCommandIsRecordedAfterIt)
{
    std::string error;
    ASSERT_TRUE(m_tap.OpenCapture(Path("tap.btsnoop"), &error)) << error;
    const auto now = std::chrono::system_clock::now();
    const uint64_t ticket = m_tap.BeginSend();
    m_tap.Record(Direction::kReceived, kResetComplete, now);
    EXPECT_EQ(m_tap.Count(Direction::kReceived).packets, 0u);
    m_tap.EndSend(ticket, &kReset, now);
    EXPECT_EQ(m_tap.Count(Direction::kReceived).packets, 1u);
    EXPECT_EQ(m_tap.Count(Direction::kSent).packets, 1u);
    EXPECT_EQ(Directions(), (std::vector<bool>{false, true}));
}

// Only sends announced before a packet arrived hold it back, and a refused
// send releases what waited for it.
TEST_F(PacketTapTest, HeldPacketsWaitOnlyForEarlierSends)
{
    std::string error;
    ASSERT_TRUE(m_tap.OpenCapture(Path("tap.btsnoop"), &error)) << error;
    const auto now = std::chrono::system_clock::now();
    const uint64_t first = m_tap.BeginSend();
    m_tap.Record(Direction::kReceived, kResetComplete, now);
    const uint64_t second = m_tap.BeginSend();
    m_tap.Record(Direction::kReceived, kEvent, now);
    m_tap.EndSend(first, nullptr, now);  // refused: nothing of it recorded
    EXPECT_EQ(m_tap.Count(Direction::kReceived).packets, 1u);
    m_tap.EndSend(second, &kReset, now);
    EXPECT_EQ(m_tap.Count(Direction::kReceived).packets, 2u);
    EXPECT_EQ(Directions(), (std::vector<bool>{true, false, true}));
}

// The tap's packets reach the timeline as index 1 records; one stamped
// before a record already written takes that record's time, so the file
// stays in time order.
TEST_F(PacketTapTest, TheTimelineGetsTheStacksPacketsInTimeOrder)
{
    qzv::host::TimelineCapture timeline;
    std::string error;
    ASSERT_TRUE(timeline.Open(Path("timeline.btsnoop"), "COM2:", &error)) << error;
    m_tap.SetTimeline(&timeline);
    const auto now = std::chrono::system_clock::now();
    timeline.Record(qzv::host::kTimelineWireIndex, qzv::host::kMonCommand, Bytes(kReset.begin() + 1, kReset.end()),
                    now + std::chrono::milliseconds(5));
    const uint64_t ticket = m_tap.BeginSend();
    m_tap.EndSend(ticket, &kReset, now);
    m_tap.Record(Direction::kReceived, kResetComplete, now + std::chrono::milliseconds(9));

    const std::vector<MonitorRecord> records = ReadMonitorCapture(Path("timeline.btsnoop"), &error);
    ASSERT_EQ(records.size(), 5u) << error;
    EXPECT_EQ(std::string(records[0].data.end() - 8, records[0].data.end()), std::string("COM2\0\0\0\0", 8));
    EXPECT_EQ(std::string(records[1].data.end() - 8, records[1].data.end()), std::string("stack\0\0\0", 8));
    EXPECT_EQ(records[3].index, 1);
    EXPECT_EQ(records[3].opcode, 2);
    EXPECT_EQ(records[3].data, Bytes(kReset.begin() + 1, kReset.end()));
    EXPECT_EQ(records[3].stamp, records[2].stamp);
    EXPECT_EQ(records[4].index, 1);
    EXPECT_EQ(records[4].opcode, 3);
    EXPECT_EQ(records[4].stamp - records[2].stamp, 4000u);
    m_tap.SetTimeline(nullptr);
}

}  // namespace
}  // namespace hosttest
