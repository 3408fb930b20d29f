// HCI_ReadPacket: the buffer checks, the window of a delivered packet, the
// reset hook (post-reset configuration) and the address hook.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/qzv_stream.h"
#include "hci_fixture.h"

namespace hci_test {
namespace {

// Opcode 0x0C03, low byte first, then a parameter length of zero. There is no type byte in front,
// unlike the packets passed to InjectRaw.
const Bytes kResetCommand = {0x03, 0x0C, 0x00};

std::string BdAddrText()
{
    return ce::ToUtf8(g_szBdAddr);
}

class ReadPacketTest : public HciTest {
protected:
    // Counts the commands the controller received with opcode 0x1001. Byte 0 is the packet type,
    // so the opcode lies in bytes 1 and 2, and the size check keeps shorter commands from being
    // read past their end. The configuration after a Reset sends this query once, so the count
    // tells how often it ran.
    size_t VersionQueries() const
    {
        auto commands = m_controller->Commands();
        return std::count_if(commands.begin(), commands.end(), [](const Bytes& c) {
            return c.size() >= 3 && c[1] == 0x01 && c[2] == 0x10;
        });
    }
};

TEST_F(ReadPacketTest, NotActiveWhileClosed)
{
    StackBuffer buffer(260);
    // 0xEE is no packet type these tests deliver, so finding it unchanged afterwards proves the
    // refused read did not write the type.
    DWORD dwType = 0xEE;

    EXPECT_EQ(Read(buffer, &dwType), 0);

    EXPECT_EQ(Count("ERROR: HCI_ReadPacket: Connection is not active\r\n"), 1u);
    EXPECT_EQ(dwType, 0xEEu);
}

TEST_F(ReadPacketTest, BufferUnder260BytesIsRefused)
{
    Open();
    StackBuffer buffer(259);
    DWORD dwType = 0;

    EXPECT_EQ(Read(buffer, &dwType), 0);

    EXPECT_EQ(Count("ERROR: HCI_ReadPacket: Buffer too small (259 bytes, should be 260)\r\n"), 1u);
    // A refused read must leave the caller's window as it was, from offset 3 to the end of the 259
    // bytes.
    EXPECT_EQ(buffer.desc.iStart, 3);
    EXPECT_EQ(buffer.desc.iEnd, 259);
}

TEST_F(ReadPacketTest, SmallestBufferTakes257BytesFromOffset3)
{
    Open();
    // Three header bytes and 254 parameters make 257 bytes. Stored from offset 3 they fill offsets
    // 3 to 259, the last byte of a 260-byte buffer, so one byte more would not fit.
    Bytes event = {0x04, 0xFF, 254};
    for (int i = 0; i < 254; ++i) {
        event.push_back(static_cast<uint8_t>(i));
    }
    m_controller->InjectRaw(event);
    StackBuffer buffer(260);
    DWORD dwType = 0;

    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(buffer.desc.iStart, 4);
    EXPECT_EQ(buffer.desc.iEnd, 260);
    EXPECT_TRUE(std::equal(event.begin(), event.end(), buffer.bytes.begin() + 3));
}

struct Delivery {
    const char* name;
    Bytes packet;  // type byte first
};

class DeliveryTest : public ReadPacketTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(DeliveryTest, WindowIsThePacketAfterItsTypeByte)
{
    const Bytes& packet = GetParam().packet;
    Open();
    m_controller->InjectRaw(packet);
    StackBuffer buffer(300);
    DWORD dwType = 0;

    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(dwType, packet[0]);
    EXPECT_EQ(buffer.bytes[3], packet[0]);
    EXPECT_EQ(buffer.desc.iStart, 4);
    // The end is exclusive and counts the type byte at offset 3. The 7-byte event ends at 3 + 7 =
    // 10, and its window from 4 to 10 holds the six bytes after the type.
    EXPECT_EQ(buffer.desc.iEnd, 3 + static_cast<LONG>(packet.size()));
    EXPECT_EQ(buffer.Window(), Bytes(packet.begin() + 1, packet.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Types, DeliveryTest,
    ::testing::Values(Delivery{"Event", {0x04, 0x0F, 0x04, 0x00, 0x01, 0x01, 0x04}},
                      Delivery{"Acl", {0x02, 0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC}},
                      Delivery{"Sco", {0x03, 0x01, 0x00, 0x02, 0xAA, 0xBB}}),
    [](const auto& info) { return std::string(info.param.name); });

// The opcode 0x1009 sits in bytes 4 and 5, the status in byte 6 and the address in bytes 7 to 12,
// lowest byte first. The text therefore reads backwards from the packet: 56 34 12 EF CD AB becomes
// AB:CD:EF:12:34:56.
const Bytes kAddressComplete = {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00,
                                0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB};

TEST_F(ReadPacketTest, ReadBdAddrCompleteLeavesTheAddressAsText)
{
    Open();
    m_controller->InjectRaw(kAddressComplete);
    StackBuffer buffer(260);
    DWORD dwType = 0;

    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(BdAddrText(), "AB:CD:EF:12:34:56");
    EXPECT_EQ(Count("BT MAC ADDRESS : AB:CD:EF:12:34:56\r\n"), 1u);
    EXPECT_EQ(dwType, 4u);
}

// The stack's reader notes each new address while a program on QZV1:
// may be asking for it: every answer is one whole address.
TEST_F(ReadPacketTest, AddressAskedForWhileANewOneIsNotedIsAlwaysWhole)
{
    const Bytes kOther = {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00,
                          0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Open();
    std::atomic<bool> fDone{false};
    // Needs no lock: only the asker touches it until the join, and the checks read it after that.
    std::vector<std::u16string> seen;
    std::thread asker([&] {
        while (!fDone.load()) {
            // Cleared for each request, so an answer can't be completed by text left from the one
            // before.
            WCHAR szText[64] = {0};
            DWORD cbOut = 0;
            if (QZV_IOControl(1, IOCTL_QZV_BD_ADDR, nullptr, 0, reinterpret_cast<PBYTE>(szText),
                              sizeof szText, &cbOut)) {
                seen.push_back(szText);
            }
        }
    });
    StackBuffer buffer(260);
    for (int i = 0; i < 200; i++) {
        // Alternating the two packets makes every read replace the address with one that differs
        // in all six bytes, so a mix of old and new would match neither expected text.
        m_controller->InjectRaw(i % 2 == 0 ? kAddressComplete : kOther);
        DWORD dwType = 0;
        ASSERT_EQ(Read(buffer, &dwType), 1);
    }
    fDone = true;
    asker.join();
    // Without a single answer the loop below would check nothing and still pass.
    EXPECT_FALSE(seen.empty());
    for (const std::u16string& text : seen) {
        // Empty text is allowed because the asker may get its answer before the first address has
        // been noted.
        EXPECT_TRUE(text.empty() || text == u"AB:CD:EF:12:34:56" || text == u"66:55:44:33:22:11")
            << ce::ToUtf8(text);
    }
}

struct NotAnAddress {
    const char* name;
    Bytes packet;
};

class NotAnAddressTest : public ReadPacketTest,
                         public ::testing::WithParamInterface<NotAnAddress> {};

// Only a whole, successful Read_BD_ADDR Command Complete sets the address;
// each packet here follows a good one into the same buffer, so stale bytes
// of that one lie behind it.
TEST_P(NotAnAddressTest, LeavesTheAddressAlone)
{
    Open();
    m_controller->InjectRaw(kAddressComplete);
    m_controller->InjectRaw(GetParam().packet);
    StackBuffer buffer(260);
    DWORD dwType = 0;
    ASSERT_EQ(Read(buffer, &dwType), 1);
    m_controller->InjectRaw({0x04, 0xFF, 0x01, 0x42});  // a marker that the second was read

    // The first of these reads takes the packet under test, the second the marker. Once the marker
    // is in the window, the packet before it has been handled and the address can be checked.
    ASSERT_EQ(Read(buffer, &dwType), 1);
    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(buffer.Window(), (Bytes{0xFF, 0x01, 0x42}));
    EXPECT_EQ(BdAddrText(), "AB:CD:EF:12:34:56");
    EXPECT_EQ(Count("BT MAC ADDRESS"), 1u);
}

// Where a case carries address bytes they are 11 to 66, so a packet wrongly accepted would show up
// as 66:55:44:33:22:11.
INSTANTIATE_TEST_SUITE_P(
    Packets, NotAnAddressTest,
    ::testing::Values(
        NotAnAddress{"FailedStatus",
                     {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x0C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        // Bytes 4 to 6 of these are 09 10 00, yet they are no Command Complete.
        NotAnAddress{"ScoData",
                     {0x03, 0x01, 0x00, 0x09, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        NotAnAddress{"OtherEvent",
                     {0x04, 0xFF, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        // A Read_BD_ADDR complete without its address: bytes 7 to 12 would be
        // the earlier packet's.
        NotAnAddress{"TruncatedComplete", {0x04, 0x0E, 0x04, 0x01, 0x09, 0x10, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadPacketTest, AclDataThatLooksLikeTheOpcodeIsNoAddress)
{
    Open();
    // Length 0x0900: bytes 4 to 6 are 09 10 00.
    Bytes payload(0x0900, 0x77);
    // The length's high byte, 09, is byte 4 of the packet, and the payload begins at byte 5.
    // Setting its first two bytes to 10 00 completes the look-alike, leaving the packet type as
    // the difference that matters.
    payload[0] = 0x10;
    payload[1] = 0x00;
    m_controller->InjectAcl(0x0001, payload);
    StackBuffer buffer(0x0910);
    DWORD dwType = 0;

    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(dwType, 2u);
    // Packet byte 4 lies at buffer offset 3 + 4 = 7; this confirms that the look-alike bytes
    // really arrived there.
    EXPECT_EQ(buffer.bytes[7], 0x09);
    EXPECT_EQ(BdAddrText(), "");
    EXPECT_EQ(Count("BT MAC ADDRESS"), 0u);
}

TEST_F(ReadPacketTest, ResetCompleteReachesTheStackAfterTheConfiguration)
{
    Open();
    ASSERT_EQ(WriteCommand(kResetCommand), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0;

    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(dwType, 4u);
    EXPECT_EQ(buffer.Window(), (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    // Checked straight after the read, this shows that the configuration had run by the time the
    // Reset's answer was handed over, and that none of its own answers came first.
    EXPECT_EQ(VersionQueries(), 1u);
    EXPECT_EQ(Count("QZV4871: PCM settings Succeeded"), 1u);
}

TEST_F(ReadPacketTest, FailedConfigurationDropsTheResetCompleteOnly)
{
    // Set before the Reset, since the configuration fails on this manufacturer value.
    m_controller->Update([](sim::Config& config) { config.manufacturer = 0x0001; });
    Open();
    ASSERT_EQ(WriteCommand(kResetCommand), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0xEE;

    EXPECT_EQ(Read(buffer, &dwType), 0);
    EXPECT_EQ(Count(" --- StartScript Failed For Reset ---\r\n"), 1u);
    EXPECT_EQ(dwType, 0xEEu);

    // The connection outlives the failed configuration: the next packet is delivered as usual.
    m_controller->InjectRaw({0x04, 0xFF, 0x01, 0x42});
    ASSERT_EQ(Read(buffer, &dwType), 1);
    EXPECT_EQ(buffer.Window(), (Bytes{0xFF, 0x01, 0x42}));
}

// Short Command Completes after a Reset's in the same buffer: the stale
// opcode bytes behind them must not start the configuration again.
TEST_F(ReadPacketTest, ShortPacketAfterAResetCompleteIsNoReset)
{
    Open();
    ASSERT_EQ(WriteCommand(kResetCommand), 1);
    StackBuffer buffer(260);
    DWORD dwType = 0;
    ASSERT_EQ(Read(buffer, &dwType), 1);
    // The Reset's answer left 04 0E 04 01 03 0C 00 in the buffer. This packet overwrites the first
    // four bytes, so 03 0C 00 still follows it; the next one overwrites five and leaves 0C 00.
    // Judged without their length, both would pass for a Reset's answer.
    m_controller->InjectRaw({0x04, 0x0E, 0x01, 0x01});
    m_controller->InjectRaw({0x04, 0x0E, 0x02, 0x01, 0x03});

    ASSERT_EQ(Read(buffer, &dwType), 1);
    ASSERT_EQ(Read(buffer, &dwType), 1);

    EXPECT_EQ(buffer.Window(), (Bytes{0x0E, 0x02, 0x01, 0x03}));
    // Still the one query from the real Reset.
    EXPECT_EQ(VersionQueries(), 1u);
}

}  // namespace
}  // namespace hci_test
