// HCI_WritePacket: the window checks, the type byte in front, the send.
#include "hci_fixture.h"

namespace hci_test {
namespace {

class WritePacketTest : public HciTest {
protected:
    // Commands the controller received, as opcodes.
    std::vector<uint16_t> Opcodes() const
    {
        std::vector<uint16_t> opcodes;
        for (const auto& command : m_controller->Commands()) {
            // Byte 0 is the packet type, so the opcode sits in bytes 1 and 2, low byte first: 01
            // 09 10 00 gives 0x1009.
            opcodes.push_back(static_cast<uint16_t>(command[1] | (command[2] << 8)));
        }
        return opcodes;
    }
};

TEST_F(WritePacketTest, PutsTheTypeInFrontAndSendsTheWhole)
{
    Open();
    // The payload begins at index 3, so the type byte lands at index 2 and the window grows by one
    // towards the front.
    StackBuffer buffer = StackBuffer::Holding({0x09, 0x10, 0x00}, 3);

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc), 1);

    EXPECT_EQ(buffer.desc.iStart, 2);
    EXPECT_EQ(buffer.bytes[2], HCI_PACKET_COMMAND);
    // The simulator takes the bytes in on its own time. The assert also keeps the next line from
    // indexing an empty list.
    ASSERT_TRUE(WaitUntil([this] { return !m_controller->Commands().empty(); }));
    EXPECT_EQ(m_controller->Commands()[0], (Bytes{0x01, 0x09, 0x10, 0x00}));
}

// A window runs from iStart up to, but not including, iEnd; line is the exact log text expected
// for it.
struct Refusal {
    const char* name;
    LONG iStart;
    LONG iEnd;
    const char* line;
};

class WriteRefusalTest : public WritePacketTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WriteRefusalTest, RefusesWithoutTouchingTheWindow)
{
    const Refusal& r = GetParam();
    Open();
    // Big enough for the largest iEnd below, 65538, so that the refusal rests on the window's
    // numbers alone.
    StackBuffer buffer(70000);
    buffer.desc.iStart = r.iStart;
    buffer.desc.iEnd = r.iEnd;

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_ACL, &buffer.desc), 0);

    EXPECT_EQ(Count(r.line), 1u);
    EXPECT_EQ(buffer.desc.iStart, r.iStart);
    EXPECT_EQ(buffer.desc.iEnd, r.iEnd);
    EXPECT_EQ(m_controller->GetStats().bytesIn, 0u);
}

// The logged length is iEnd - iStart, without the type byte: 65538 - 1 = 65537 is one over the
// limit, 2 - 5 = -3. The first and last cases have an acceptable length of 3 but no index in front
// of iStart for the type.
INSTANTIATE_TEST_SUITE_P(
    Windows, WriteRefusalTest,
    ::testing::Values(
        Refusal{"NoRoomForTheType", 0, 3,
                "ERROR: HCI_WritePacket: Packet too big (3, max 65536), or no space for header!\r\n"},
        Refusal{"OneByteTooLong", 1, 65538,
                "ERROR: HCI_WritePacket: Packet too big (65537, max 65536), or no space for header!\r\n"},
        Refusal{"EndBeforeStart", 5, 2,
                "ERROR: HCI_WritePacket: Packet too big (-3, max 65536), or no space for header!\r\n"},
        Refusal{"NegativeStart", -1, 2,
                "ERROR: HCI_WritePacket: Packet too big (3, max 65536), or no space for header!\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WritePacketTest, LargestPacketIsSent)
{
    SetTransportValue(u"BaudInit", 3000000);  // the line keeps the baud rate's pace
    Open();
    // The limit of 65536 less the four header bytes (handle and length). The length field goes low
    // byte first: 0xFC, 0xFF.
    constexpr LONG kPayload = 65532;
    Bytes acl = {0x01, 0x00, static_cast<uint8_t>(kPayload & 0xFF),
                 static_cast<uint8_t>(kPayload >> 8)};
    acl.resize(4 + kPayload, 0x5A);
    ASSERT_EQ(acl.size(), 65536u);
    StackBuffer buffer = StackBuffer::Holding(acl);

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_ACL, &buffer.desc), 1);

    EXPECT_EQ(buffer.desc.iStart, 0);
    ASSERT_TRUE(WaitUntil([this] { return m_controller->GetStats().aclIn == 1; }));
    // Counts the payload only, neither the type byte nor the four header bytes.
    EXPECT_EQ(m_controller->GetStats().aclBytesIn, static_cast<uint64_t>(kPayload));
}

TEST_F(WritePacketTest, EmptyPacketIsTheTypeByteAlone)
{
    Open();
    StackBuffer buffer(8);
    // Length 0 passes the check, since index 0 is still free for the type.
    buffer.desc.iStart = 1;
    buffer.desc.iEnd = 1;

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc), 1);

    EXPECT_EQ(buffer.desc.iStart, 0);
    EXPECT_EQ(buffer.bytes[0], HCI_PACKET_COMMAND);
    // A lone type byte never completes a command, so the raw byte count is awaited instead of
    // Commands().
    EXPECT_TRUE(WaitUntil([this] { return m_controller->GetStats().bytesIn == 1; }));
}

TEST_F(WritePacketTest, NotActiveWhileClosed)
{
    StackBuffer buffer = StackBuffer::Holding({0x09, 0x10, 0x00});

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc), 0);

    EXPECT_EQ(Count("HCI_WritePacket - not active\r\n"), 1u);
    // Still 1: the refusal comes before the type byte is put in front.
    EXPECT_EQ(buffer.desc.iStart, 1);
}

// A controller asleep that never answers the wake-up: the send runs out of
// time, the failure is reported with type and length (type byte counted).
TEST_F(WritePacketTest, FailedSendIsReportedWithTypeAndLength)
{
    SetTransportValue(u"DriverTimeout", 200);
    m_controller->Update([](sim::Config& config) { config.answerWakeUp = false; });
    Open();
    ASSERT_TRUE(m_controller->RequestSleep());
    // Sent any earlier, the packet could still reach a controller that is awake, and the send
    // would succeed.
    ASSERT_TRUE(WaitUntil(
        [this] { return m_controller->GetSleepState() == sim::SleepState::kAsleep; }));
    StackBuffer buffer = StackBuffer::Holding({0x09, 0x10, 0x00});

    EXPECT_EQ(HCI_WritePacket(HCI_PACKET_COMMAND, &buffer.desc), 0);

    EXPECT_EQ(Count("ERROR: HCI_WritePacket: WritePacket type 0x01 length 4 failed\r\n"), 1u);
    EXPECT_EQ(buffer.desc.iStart, 0);  // the window keeps the type byte
}

}  // namespace
}  // namespace hci_test
