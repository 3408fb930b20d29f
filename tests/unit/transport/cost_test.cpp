// What a packet costs in platform calls, counted: each packet written is
// one SetCommMask, one WriteFile, one completion and one read of the port
// after it; each packet received is three reads, two signals and one copy
// out of the serial driver's buffer; and no wait looks at an event over
// and over. Counts, not times, so they hold on any machine.
#include <string>
#include <thread>

#include "ce/host/serial.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

constexpr size_t kPackets = 40;
// Waits on an event beyond one a packet and side: a completion that a
// caller's spin saw leaves its signal behind, which the next wait that
// blocks takes for a stale one and waits again; and the dispatch thread's
// wait for a reader's buffer looks up every 100 ms.
constexpr size_t kSlack = kPackets / 8;

// The platform's counters over one stretch of work.
class Counts {
public:
    Counts() { Restart(); }
    void Restart()
    {
        for (size_t i = 0; i < std::size(kNames); i++) {
            m_at[i] = Now(i);
        }
    }
    uint64_t operator[](const std::string& name) const
    {
        for (size_t i = 0; i < std::size(kNames); i++) {
            if (name == kNames[i]) {
                return Now(i) - m_at[i];
            }
        }
        ADD_FAILURE() << "no counter " << name;
        return 0;
    }

private:
    static constexpr const char* kNames[] = {
        "ReadFile",   "WriteFile",  "WaitCommEvent", "SetCommMask", "SetEvent",
        "WaitForSingleObject", "wait.woken", "wait.timer", "copy.bytes",    "sys.write",   "sys.read"};
    static uint64_t Now(size_t i)
    {
        const std::string name = kNames[i];
        return name.rfind("sys.", 0) == 0 ? ce::test::SerialSyscallCount(name)
                                          : ce::test::CallCount(name);
    }
    uint64_t m_at[std::size(kNames)] = {};
};

class CostTest : public TransportTest, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        OpenLink();
    }
};

TEST_P(CostTest, EachPacketWrittenCostsOneOfEachCall)
{
    const Bytes packet = MakeAcl(0x0001, Pattern(GetParam(), 3));
    // One packet first: the dispatch thread's first pass is behind it.
    ASSERT_TRUE(WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 5000));
    ASSERT_EQ(packet.size(), m_controller.Receive(packet.size()).size());
    Counts counts;
    for (size_t i = 0; i < kPackets; i++) {
        ASSERT_TRUE(WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 5000));
        ASSERT_EQ(packet.size(), m_controller.Receive(packet.size()).size());
    }
    EXPECT_EQ(kPackets, counts["SetCommMask"]);
    EXPECT_EQ(kPackets, counts["WriteFile"]);
    EXPECT_EQ(kPackets, counts["sys.write"]);
    EXPECT_EQ(kPackets, counts["SetEvent"]);  // the completion
    // The pass's read after each request, and its wait, which the next
    // request's SetCommMask ends (a wait may also end with nothing to say
    // once, as the last one may not have ended yet).
    EXPECT_LE(counts["ReadFile"], kPackets + 1);
    EXPECT_GE(counts["ReadFile"], kPackets - 1);
    EXPECT_LE(counts["WaitCommEvent"], kPackets + 1);
    EXPECT_LE(counts["sys.read"], kPackets + 1);
    EXPECT_EQ(0u, counts["copy.bytes"]);
    // The caller's wait for its completion, at most once a packet (none
    // when its spin saw it), and at most two wake-ups a packet: the
    // dispatch thread's and the caller's.
    EXPECT_LE(counts["WaitForSingleObject"], kPackets + kSlack);
    EXPECT_LE(counts["wait.woken"], 2 * kPackets);
    EXPECT_EQ(0u, counts["wait.timer"]);  // every time-out is long: the watcher keeps it
}

TEST_P(CostTest, EachPacketReceivedCostsThreeReadsTwoSignalsAndOneCopy)
{
    const Bytes packet = MakeAcl(0x0001, Pattern(GetParam(), 5));
    Bytes all;
    for (size_t i = 0; i < kPackets; i++) {
        all.insert(all.end(), packet.begin(), packet.end());
    }
    Bytes buffer(packet.size() + 16);
    m_controller.Send(packet);
    ASSERT_EQ(packet.size(), ReadPacket(&g_hci, buffer.data(), static_cast<DWORD>(buffer.size()), 5000));
    Counts counts;
    // The line may hold less than all of them: the sender waits for room.
    std::thread sender([&] { m_controller.Send(all); });
    for (size_t i = 0; i < kPackets; i++) {
        ASSERT_EQ(packet.size(), ReadPacket(&g_hci, buffer.data(), static_cast<DWORD>(buffer.size()), 5000));
    }
    sender.join();
    EXPECT_EQ(kPackets * packet.size(), counts["copy.bytes"]);  // each byte copied out once
    EXPECT_EQ(2 * kPackets, counts["SetEvent"]);  // the reader's buffer, and its completion
    EXPECT_EQ(0u, counts["WriteFile"]);
    EXPECT_EQ(0u, counts["SetCommMask"]);
    // Type byte, header and payload; a piece more where the line hands the
    // bytes over in pieces (each piece ends in an empty read and a wait).
    const uint64_t cPieces = counts["sys.read"];
    EXPECT_GE(counts["ReadFile"], 3 * kPackets);
    EXPECT_LE(counts["ReadFile"], 3 * kPackets + 2 * cPieces + 1);
    EXPECT_LE(counts["WaitCommEvent"], cPieces + 1);
    // The reader waits on its event once a packet (twice after a stale
    // signal); the dispatch thread's spin for the reader's buffer looks at
    // the posting word, and at the event only once the word is posted, at
    // most four times, then waits once.
    EXPECT_LE(counts["WaitForSingleObject"], 7 * kPackets);
    EXPECT_LE(counts["wait.woken"], 2 * kPackets + cPieces + 1);
    EXPECT_EQ(0u, counts["wait.timer"]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CostTest, ::testing::Values(27, 251, 1021),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "Bytes";
                         });

class RoundTripCostTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        OpenLink();
    }
};

TEST_F(RoundTripCostTest, ACommandAndItsAnswerCostOneWriteThreeSignalsAndOneCopy)
{
    const Bytes command = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    const Bytes complete = MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00});
    Bytes answer(64);
    auto roundTrip = [&] {
        ASSERT_TRUE(WritePacket(&g_hci, command.data(), static_cast<LONG>(command.size()), 5000));
        ASSERT_EQ(command.size(), m_controller.Receive(command.size()).size());
        m_controller.Send(complete);
        ASSERT_EQ(complete.size(), ReadPacket(&g_hci, answer.data(), static_cast<DWORD>(answer.size()), 5000));
    };
    roundTrip();
    Counts counts;
    for (size_t i = 0; i < kPackets; i++) {
        roundTrip();
    }
    EXPECT_EQ(kPackets, counts["WriteFile"]);
    EXPECT_EQ(kPackets, counts["SetCommMask"]);
    EXPECT_EQ(3 * kPackets, counts["SetEvent"]);  // completion; reader's buffer; its completion
    EXPECT_EQ(kPackets * complete.size(), counts["copy.bytes"]);
    // After the write: an empty read and a wait; then the answer's type
    // byte, header and parameters, and perhaps one more empty read and
    // wait when they come in two pieces.
    EXPECT_GE(counts["ReadFile"], 4 * kPackets);
    EXPECT_LE(counts["ReadFile"], 6 * kPackets + 1);
    EXPECT_LE(counts["WaitCommEvent"], 3 * kPackets + 1);
    EXPECT_LE(counts["WaitForSingleObject"], 3 * kPackets + kSlack);
}

}  // namespace
}  // namespace transport_test
