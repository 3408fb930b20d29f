// The driver library as the stack runs it, against the controller simulator
// on a pseudo-terminal: open, parameters, HCI Reset with the configuration
// after it, Read BD_ADDR, ACL traffic both ways, close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ce/host.h"
#include "ce/host/event_log.h"
#include "ce/host/gpio_line.h"
#include "ce/host/oem.h"
#include "ce/host/registry.h"
#include "ce/host/serial.h"
#include "ce/host/testing.h"
#include "sim/controller.h"
#include "sim/pty_link.h"
#include "stack_session.h"

namespace hci_integration {
namespace {

// 139 is 0x8B, the ResetGpio value in kTransportKey; the two must change together, or the reset
// wire and the level checks watch a pin the driver was not given.
constexpr DWORD kResetPin = 139;

// Accepts the service commands; the stack's own recovery is not under test.
class StackDevice : public ce::StreamDriver {
public:
    // Succeeds for every control code and reports zero bytes returned; the count pointer may be
    // null.
    BOOL IoControl(DWORD, DWORD, void*, DWORD, void*, DWORD, DWORD* pcbReturned) override
    {
        if (pcbReturned != nullptr) {
            *pcbReturned = 0;
        }
        return TRUE;
    }
};

// The values the test leans on: BaudInit 0x1C200 is 115200, DriverTimeout 0x7D0 is 2000 and
// WriteTimeout 0x1388 is 5000, which the parameters check expects back. The port name must match
// the one given to SetSerialPortPath.
const char kTransportKey[] = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Software\Microsoft\Bluetooth\Transports\BuiltIn\1]
"Name"="COM2:"
"BaudInit"=dword:0001C200
"ResetGpio"=dword:0000008B
"DriverTimeout"=dword:000007D0
"WriteTimeout"=dword:00001388
[HKEY_LOCAL_MACHINE\Platform\OEM]
"ModelNumber"="4420"
"HardwareRevision"=dword:00000002
)";

class HciSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::test::ResetPlatform();
        ce::SetDebugSinkNone();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qzv-hci-session-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the string has to be writable
        // and holds the real path only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        std::filesystem::create_directories(m_root + "/Windows");
        // The length is given explicitly because the content holds zero bytes, at the first of
        // which a plain string write would stop.
        std::ofstream(m_root + "/Windows/qzv48_6.6.15.bts", std::ios::binary)
            .write("BTSB\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32);
        ce::SetFileRoot(m_root);

        std::string error;
        ASSERT_TRUE(ce::LoadRegText(kTransportKey, "session.reg", &error)) << error;
        m_controller = std::make_unique<sim::Controller>();
        // Without echo mode the traffic loop would wait for ACL packets that nobody sends back.
        m_controller->Update([](sim::Config& config) { config.acl.mode = sim::AclMode::kEcho; });
        m_link = std::make_unique<sim::PtyLink>(*m_controller);
        ASSERT_TRUE(ce::SetSerialPortPath("COM2:", m_link->SlavePath()));
        sim::Controller* pController = m_controller.get();
        // The callback keeps a raw pointer to the controller, so the subscription must be gone
        // before the controller is. Changes on other pins are ignored.
        m_resetWire = std::make_unique<ce::GpioLineSubscription>(
            [pController](const ce::GpioLineChange& change) {
                if (change.dwPin == kResetPin) {
                    pController->SetResetLine(change.level != 0);
                }
            });
        ASSERT_TRUE(ce::RegisterDevice("BTD0:", std::make_shared<StackDevice>()));
        // Auto-reset and initially unsignalled; the open handle keeps the named event in existence
        // until TearDown.
        m_hHardwareChange = CreateEventW(nullptr, FALSE, FALSE,
                                         u"system/events/bluetooth/HardwareChange");
        // Capturing starts before the library is loaded, so the counts in the test cover
        // everything the driver prints from its load on.
        m_log = std::make_unique<ce::DebugCapture>();

        m_hModule = LoadLibraryW(ce::ToUtf16(QZVHCI_LIBRARY_PATH).c_str());
        ASSERT_NE(m_hModule, nullptr);
        auto hci = ResolveEntryPoints(m_hModule);
        ASSERT_TRUE(hci.has_value());
        m_hci = *hci;
    }

    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the module may not have been
        // loaded.
        if (m_hModule != nullptr) {
            FreeLibrary(m_hModule);
        }
        CloseHandle(m_hHardwareChange);
        // Reverse order of construction: the wire's callback points at the controller and the link
        // was built on a reference to it, so the controller goes last of the three.
        m_resetWire.reset();
        m_link.reset();
        m_controller.reset();
        m_log.reset();
        ce::test::ResetPlatform();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    // Type 4 is an HCI event and 0x0E its Command Complete code. The opcode sits low byte first at
    // offsets 3 and 4, so 0x0C03 arrives as 03 0C; asking for six bytes makes sure the status at
    // offset 5 is there too.
    static bool IsCommandComplete(const Delivered& packet, uint16_t opcode)
    {
        return packet.dwType == 4 && packet.bytes.size() >= 6 && packet.bytes[0] == 0x0E &&
               sim::Le16(&packet.bytes[3]) == opcode;
    }
    // Packets ahead of the match are discarded by the reader, so answers must be asked for in the
    // order they arrive.
    std::optional<Delivered> CommandCompleteOf(PacketReader& reader, uint16_t opcode)
    {
        return reader.Next([opcode](const Delivered& p) { return IsCommandComplete(p, opcode); });
    }
    // Byte 0 of a recorded command is skipped and the opcode read from bytes 1 and 2; records
    // shorter than three bytes do not count.
    size_t CommandsSent(uint16_t opcode) const
    {
        size_t count = 0;
        for (const auto& command : m_controller->Commands()) {
            count += command.size() >= 3 && sim::Le16(&command[1]) == opcode;
        }
        return count;
    }

    std::string m_root;
    std::unique_ptr<sim::Controller> m_controller;
    std::unique_ptr<sim::PtyLink> m_link;
    std::unique_ptr<ce::GpioLineSubscription> m_resetWire;
    std::unique_ptr<ce::DebugCapture> m_log;
    HANDLE m_hHardwareChange = nullptr;
    HMODULE m_hModule = nullptr;
    // PacketReader keeps a reference to this member, so a reader must end before the fixture does;
    // one local to the test body does.
    HciEntryPoints m_hci;
};

TEST_F(HciSessionTest, OpenResetAddressTrafficClose)
{
    ASSERT_EQ(m_hci.pfnOpen(), 1);
    EXPECT_EQ(ce::GpioLevel(kResetPin), 1);

    TRANSPORT_PARAMETERS parameters{};
    parameters.uiSize = sizeof(parameters);
    ASSERT_EQ(m_hci.pfnParameters(&parameters), 1);
    EXPECT_EQ(parameters.dwMaxSizeWrite, 65536u);
    // WriteTimeout from kTransportKey, 0x1388.
    EXPECT_EQ(parameters.dwWriteTimeout, 5000u);
    EXPECT_EQ(m_hci.pfnSetCallback(nullptr), 0);

    // Started once the connection is open and before the first write, so a read is under way when
    // the answers come.
    PacketReader reader(m_hci);

    // HCI Reset: its Command Complete reaches the stack only once the
    // controller has been configured.
    ASSERT_EQ(WritePacket(m_hci, 1, {0x03, 0x0C, 0x00}), 1);
    auto reset = CommandCompleteOf(reader, 0x0C03);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->bytes.back(), 0x00);
    EXPECT_EQ(CommandsSent(0x1001), 1u);  // the version query
    EXPECT_EQ(m_log->Count("QZV4871: PCM settings Succeeded"), 1u);

    // Opcode 0x1009, low byte first, with a parameter length of zero.
    ASSERT_EQ(WritePacket(m_hci, 1, {0x09, 0x10, 0x00}), 1);
    ASSERT_TRUE(CommandCompleteOf(reader, 0x1009).has_value());
    EXPECT_EQ(m_log->Count("BT MAC ADDRESS : " +
                           sim::FormatAddress(m_controller->GetConfig().address) + "\r\n"),
              1u);

    // ACL data of several sizes comes back as the controller echoes it.
    for (uint16_t size : {1, 27, 250, 1000}) {
        Bytes payload(size);
        for (uint16_t i = 0; i < size; ++i) {
            // The size is mixed into the pattern so that an echo left from another round does not
            // match; for size 1000 the first byte is 1000 mod 256 = 232.
            payload[i] = static_cast<uint8_t>(i * 7 + size);
        }
        // The first two bytes read as 0x202A: handle 0x02A with flag bits 2. The length follows
        // low byte first, so 1000 (0x03E8) becomes E8 03. With this header the largest packet is
        // 1004 bytes, which must fit the reader's 1024-byte buffer.
        Bytes acl = {0x2A, 0x20, static_cast<uint8_t>(size & 0xFF),
                     static_cast<uint8_t>(size >> 8)};
        acl.insert(acl.end(), payload.begin(), payload.end());
        ASSERT_EQ(WritePacket(m_hci, 2, acl), 1);
        auto echoed = reader.Next([](const Delivered& p) { return p.dwType == 2; });
        ASSERT_TRUE(echoed.has_value()) << size;
        // Only the payload is compared; the four header bytes are left out.
        EXPECT_EQ(Bytes(echoed->bytes.begin() + 4, echoed->bytes.end()), payload) << size;
    }

    // Closing here makes the blocked read return without a packet. Once WaitForEnd has seen that,
    // the reader's destructor does not close a second time.
    m_hci.pfnClose();
    EXPECT_TRUE(reader.WaitForEnd());
    EXPECT_EQ(ce::GpioLevel(kResetPin), 0);
    EXPECT_EQ(m_log->Count("ReadPacket return zero length packet"), 0u);
    // One open and close must leave exactly one record with this id.
    size_t records = 0;
    for (const auto& record : ce::test::EventLogRecords()) {
        records += record.wId == 0x3FFF;
    }
    EXPECT_EQ(records, 1u);
}

}  // namespace
}  // namespace hci_integration
