// Packet framing by the dispatch thread: each packet type, whole and split
// at every byte offset, and what a reader's capacity does to a delivery.
#include <future>

#include "transport_fixture.h"

namespace transport_test {
namespace {

struct FramingCase {
    const char* name;
    Bytes packet;
};

std::vector<FramingCase> FramingCases()
{
    return {
        {"AclSmall", MakeAcl(0x2001, Pattern(27, 0x30))},
        {"AclEmpty", MakeAcl(0x2001, {})},
        {"AclLengthAbove255", MakeAcl(0x0FFF, Pattern(300, 1))},
        {"Sco", MakeSco(0x0101, Pattern(60, 0x2E))},
        {"ScoEmpty", MakeSco(0x0101, {})},
        {"Event", MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00})},
        {"EventEmpty", MakeEvent(0x3E, {})},
        {"EventLargest", MakeEvent(0xFF, Pattern(255, 9))},
    };
}

class DeliveryTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        OpenLink();
    }

    // Posts a reader of the given capacity, sends the packet in two
    // pieces (the driver has read the first before the second comes) and
    // returns what the reader got.
    Bytes DeliverSplit(const Bytes& packet, size_t cut, size_t capacity = 70000)
    {
        Bytes buffer(capacity, 0xA5);
        auto result = std::async(std::launch::async, [&] {
            return ReadPacket(&g_hci, buffer.data(), static_cast<DWORD>(buffer.size()), 10000);
        });
        if (cut > 0 && cut < packet.size()) {
            m_controller.SendAndWaitTaken(Bytes(packet.begin(), packet.begin() + cut));
            m_controller.Send(Bytes(packet.begin() + cut, packet.end()));
        } else {
            m_controller.Send(packet);
        }
        DWORD cb = result.get();
        buffer.resize(cb);
        return buffer;
    }
};

class FramingTest : public DeliveryTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, WholePacketIsDeliveredWithItsTypeByte)
{
    const Bytes& packet = GetParam().packet;
    EXPECT_EQ(Hex(packet), Hex(DeliverSplit(packet, 0)));
}

TEST_P(FramingTest, PacketSplitAtAnyOffsetIsDeliveredWhole)
{
    const Bytes& packet = GetParam().packet;
    for (size_t cut = 1; cut < packet.size(); cut++) {
        ASSERT_EQ(Hex(packet), Hex(DeliverSplit(packet, cut))) << "cut at " << cut;
    }
    // Nothing went back to the controller: framing wrote no byte.
    EXPECT_EQ(0u, m_controller.Unread());
}

INSTANTIATE_TEST_SUITE_P(Packets, FramingTest, ::testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, LargestEventFitsTheCommandBuffer)
{
    const Bytes event = MakeEvent(0x0E, Pattern(255, 4));
    Bytes got = DeliverSplit(event, 0, 259);
    EXPECT_EQ(258u, got.size());
    EXPECT_EQ(Hex(event), Hex(got));
}

struct CapacityCase {
    const char* name;
    Bytes packet;
    size_t capacity;
    size_t cbResult;  // 0 or the packet's length
    size_t cbWritten; // bytes the driver may have stored in the reader's buffer
};

class CapacityTest : public DeliveryTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, TooLargeIsDrainedAndTheNextPacketFramed)
{
    const CapacityCase& c = GetParam();
    Bytes buffer(c.capacity, 0xA5);
    auto result = std::async(std::launch::async, [&] {
        return ReadPacket(&g_hci, c.capacity ? buffer.data() : nullptr,
                          static_cast<DWORD>(c.capacity), 10000);
    });
    m_controller.Send(c.packet);
    EXPECT_EQ(c.cbResult, result.get());
    // Nothing beyond what the driver may store was touched.
    for (size_t i = c.cbWritten; i < buffer.size(); i++) {
        ASSERT_EQ(0xA5, buffer[i]) << "byte " << i;
    }
    if (c.cbResult == 0 && c.cbWritten > 0) {
        // Type byte and header stay in the buffer of a reader that got 0.
        EXPECT_EQ(Hex(Bytes(c.packet.begin(), c.packet.begin() + c.cbWritten)),
                  Hex(Bytes(buffer.begin(), buffer.begin() + c.cbWritten)));
    }
    const Bytes next = MakeEvent(0x13, {0x01, 0x01, 0x00, 0x01, 0x00});
    EXPECT_EQ(Hex(next), Hex(DeliverSplit(next, 0, 259)));
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, CapacityTest,
    ::testing::Values(
        CapacityCase{"EventIntoCommandReplyBuffer", MakeEvent(0xFF, Pattern(255, 1)), 32, 0, 3},
        CapacityCase{"AclOneByteTooMany", MakeAcl(1, Pattern(1021, 2)), 1025, 0, 5},
        CapacityCase{"AclExactFit", MakeAcl(1, Pattern(1021, 2)), 1026, 1026, 1026},
        CapacityCase{"ScoIntoHeaderOnly", MakeSco(1, Pattern(10, 3)), 4, 0, 4},
        CapacityCase{"AclIntoLessThanHeader", MakeAcl(1, Pattern(40, 5)), 3, 0, 0},
        CapacityCase{"EventIntoNoBuffer", MakeEvent(0x0E, Pattern(20, 6)), 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliveryTest, PacketAfterItsReaderGaveUpIsConsumedAndLost)
{
    Bytes buffer(259);
    // Time-out 0: the posting is withdrawn, its signal stays behind.
    EXPECT_EQ(0u, ReadPacket(&g_hci, buffer.data(), 259, 0));
    EXPECT_EQ(1u, Count("ERROR: HCI!ReadPacket: WaitForSingleObject timeout on hReadPacketEvent \r\n"));
    const Bytes lost = MakeEvent(0x0F, {0x00, 0x01, 0x05, 0x04});
    const Bytes next = MakeEvent(0x0E, {0x01, 0x09, 0x10, 0x00});
    Bytes both = lost;
    both.insert(both.end(), next.begin(), next.end());
    m_controller.Send(both);
    // The lost one is gone once the thread waits for a reader for the next.
    ASSERT_TRUE(WaitThreadWantsReader());
    EXPECT_EQ(Hex(next), Hex(DeliverSplit({}, 0, 259)));
}

// A close that leaves the link open (test mode) releases the reader, whose
// signal may stay behind; the next packet is for the next reader, not lost.
TEST_F(DeliveryTest, PacketAfterAReleasedReadReachesTheNextReader)
{
    Bytes buffer(259);
    std::future<DWORD> released = std::async(std::launch::async, [&buffer] {
        return ReadPacket(&g_hci, buffer.data(), 259, 10000);
    });
    ASSERT_TRUE(ce::test::WaitForEventWaiters((HANDLE)SHARED_GETP(g_hci.hReadPacketEvent), 1,
                                              10000));
    ReleaseWaiters(&g_hci);
    ASSERT_EQ(std::future_status::ready, released.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, released.get());
    const Bytes next = MakeEvent(0x0E, {0x01, 0x09, 0x10, 0x00});
    m_controller.Send(next);
    // The thread holds the packet until a reader posts.
    ASSERT_TRUE(WaitThreadWantsReader());
    EXPECT_EQ(Hex(next), Hex(DeliverSplit({}, 0, 259)));
}

}  // namespace
}  // namespace transport_test
