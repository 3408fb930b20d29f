// Every command the simulator claims in Read Local Supported Commands is
// answered as the HCI defines it (the mask's bit positions, each command's
// parameter and return-parameter lengths), since host stacks send what the mask claims and give the
// controller up on a malformed answer.
#include <map>
#include <utility>

#include "sim_test_util.h"

namespace {

using simtest::Drain;
using simtest::Fixture;
using simtest::H;

// The answer a command gets: a Command Complete with this many return
// parameter bytes (status included), a Command Status, or no event at all.
constexpr int kStatusEvent = -1;
constexpr int kNoEvent = -2;

struct HciCommand {
    uint16_t opcode;
    uint8_t paramLength;
    int answer;
};

// (octet, bit) of the Supported_Commands mask -> the command.
const std::map<std::pair<int, int>, HciCommand> kHciCommands = {
    {{0, 0}, {0x0401, 5, kStatusEvent}},   // Inquiry
    {{0, 1}, {0x0402, 0, 1}},              // Inquiry Cancel
    {{0, 2}, {0x0403, 9, 1}},              // Periodic Inquiry Mode
    {{0, 3}, {0x0404, 0, 1}},              // Exit Periodic Inquiry Mode
    {{0, 4}, {0x0405, 13, kStatusEvent}},  // Create Connection
    {{0, 5}, {0x0406, 3, kStatusEvent}},   // Disconnect
    {{0, 7}, {0x0408, 6, 7}},              // Create Connection Cancel
    {{1, 0}, {0x0409, 7, kStatusEvent}},   // Accept Connection Request
    {{1, 1}, {0x040A, 7, kStatusEvent}},   // Reject Connection Request
    {{1, 2}, {0x040B, 22, 7}},             // Link Key Request Reply
    {{1, 3}, {0x040C, 6, 7}},              // Link Key Request Negative Reply
    {{1, 4}, {0x040D, 23, 7}},             // PIN Code Request Reply
    {{1, 5}, {0x040E, 6, 7}},              // PIN Code Request Negative Reply
    {{1, 6}, {0x040F, 4, kStatusEvent}},   // Change Connection Packet Type
    {{1, 7}, {0x0411, 2, kStatusEvent}},   // Authentication Requested
    {{2, 0}, {0x0413, 3, kStatusEvent}},   // Set Connection Encryption
    {{2, 3}, {0x0419, 10, kStatusEvent}},  // Remote Name Request
    {{2, 4}, {0x041A, 6, 7}},              // Remote Name Request Cancel
    {{2, 5}, {0x041B, 2, kStatusEvent}},   // Read Remote Supported Features
    {{2, 6}, {0x041C, 3, kStatusEvent}},   // Read Remote Extended Features
    {{2, 7}, {0x041D, 2, kStatusEvent}},   // Read Remote Version Information
    {{3, 0}, {0x041F, 2, kStatusEvent}},   // Read Clock Offset
    {{4, 2}, {0x0803, 10, kStatusEvent}},  // Sniff Mode
    {{4, 3}, {0x0804, 2, kStatusEvent}},   // Exit Sniff Mode
    {{4, 7}, {0x0809, 2, 4}},              // Role Discovery
    {{5, 0}, {0x080B, 7, kStatusEvent}},   // Switch Role
    {{5, 1}, {0x080C, 2, 5}},              // Read Link Policy Settings
    {{5, 2}, {0x080D, 4, 3}},              // Write Link Policy Settings
    {{5, 3}, {0x080E, 0, 3}},              // Read Default Link Policy Settings
    {{5, 4}, {0x080F, 2, 1}},              // Write Default Link Policy Settings
    {{5, 6}, {0x0C01, 8, 1}},              // Set Event Mask
    {{5, 7}, {0x0C03, 0, 1}},              // Reset
    {{6, 0}, {0x0C05, 1, 1}},              // Set Event Filter (clear all)
    {{6, 1}, {0x0C08, 2, 3}},              // Flush
    {{6, 2}, {0x0C09, 0, 2}},              // Read PIN Type
    {{6, 3}, {0x0C0A, 1, 1}},              // Write PIN Type
    {{6, 5}, {0x0C0D, 7, 5}},              // Read Stored Link Key
    {{6, 6}, {0x0C11, 1, 2}},              // Write Stored Link Key (no keys)
    {{6, 7}, {0x0C12, 7, 3}},              // Delete Stored Link Key
    {{7, 0}, {0x0C13, 248, 1}},            // Write Local Name
    {{7, 1}, {0x0C14, 0, 249}},            // Read Local Name
    {{7, 2}, {0x0C15, 0, 3}},              // Read Connection Accept Timeout
    {{7, 3}, {0x0C16, 2, 1}},              // Write Connection Accept Timeout
    {{7, 4}, {0x0C17, 0, 3}},              // Read Page Timeout
    {{7, 5}, {0x0C18, 2, 1}},              // Write Page Timeout
    {{7, 6}, {0x0C19, 0, 2}},              // Read Scan Enable
    {{7, 7}, {0x0C1A, 1, 1}},              // Write Scan Enable
    {{8, 0}, {0x0C1B, 0, 5}},              // Read Page Scan Activity
    {{8, 1}, {0x0C1C, 4, 1}},              // Write Page Scan Activity
    {{8, 2}, {0x0C1D, 0, 5}},              // Read Inquiry Scan Activity
    {{8, 3}, {0x0C1E, 4, 1}},              // Write Inquiry Scan Activity
    {{8, 4}, {0x0C1F, 0, 2}},              // Read Authentication Enable
    {{8, 5}, {0x0C20, 1, 1}},              // Write Authentication Enable
    {{9, 0}, {0x0C23, 0, 4}},              // Read Class Of Device
    {{9, 1}, {0x0C24, 3, 1}},              // Write Class Of Device
    {{9, 2}, {0x0C25, 0, 3}},              // Read Voice Setting
    {{9, 3}, {0x0C26, 2, 1}},              // Write Voice Setting
    {{9, 4}, {0x0C27, 2, 5}},              // Read Automatic Flush Timeout
    {{9, 5}, {0x0C28, 4, 3}},              // Write Automatic Flush Timeout
    {{10, 2}, {0x0C2D, 3, 4}},             // Read Transmit Power Level
    {{10, 5}, {0x0C31, 1, 1}},             // Set Controller To Host Flow Control
    {{10, 6}, {0x0C33, 7, 1}},             // Host Buffer Size
    {{10, 7}, {0x0C35, 5, kNoEvent}},      // Host Number Of Completed Packets (one handle)
    {{11, 0}, {0x0C36, 2, 5}},             // Read Link Supervision Timeout
    {{11, 1}, {0x0C37, 4, 3}},             // Write Link Supervision Timeout
    {{11, 2}, {0x0C38, 0, 2}},             // Read Number Of Supported IAC
    {{11, 3}, {0x0C39, 0, 5}},             // Read Current IAC LAP (one LAP)
    {{11, 4}, {0x0C3A, 4, 1}},             // Write Current IAC LAP (one LAP)
    {{12, 1}, {0x0C3F, 10, 1}},            // Set AFH Host Channel Classification
    {{12, 4}, {0x0C42, 0, 2}},             // Read Inquiry Scan Type
    {{12, 5}, {0x0C43, 1, 1}},             // Write Inquiry Scan Type
    {{12, 6}, {0x0C44, 0, 2}},             // Read Inquiry Mode
    {{12, 7}, {0x0C45, 1, 1}},             // Write Inquiry Mode
    {{13, 0}, {0x0C46, 0, 2}},             // Read Page Scan Type
    {{13, 1}, {0x0C47, 1, 1}},             // Write Page Scan Type
    {{13, 2}, {0x0C48, 0, 2}},             // Read AFH Channel Assessment Mode
    {{13, 3}, {0x0C49, 1, 1}},             // Write AFH Channel Assessment Mode
    {{14, 3}, {0x1001, 0, 9}},             // Read Local Version Information
    {{14, 5}, {0x1003, 0, 9}},             // Read Local Supported Features
    {{14, 6}, {0x1004, 1, 11}},            // Read Local Extended Features
    {{14, 7}, {0x1005, 0, 8}},             // Read Buffer Size
    {{15, 1}, {0x1009, 0, 7}},             // Read BD_ADDR
    {{15, 2}, {0x1401, 2, 5}},             // Read Failed Contact Counter
    {{15, 3}, {0x1402, 2, 3}},             // Reset Failed Contact Counter
    {{15, 4}, {0x1403, 2, 4}},             // Read Link Quality
    {{15, 5}, {0x1405, 2, 4}},             // Read RSSI
    {{15, 6}, {0x1406, 2, 14}},            // Read AFH Channel Map
    {{15, 7}, {0x1407, 3, 9}},             // Read Clock
    {{17, 0}, {0x0C51, 0, 242}},           // Read Extended Inquiry Response
    {{17, 1}, {0x0C52, 241, 1}},           // Write Extended Inquiry Response
    {{17, 5}, {0x0C55, 0, 2}},             // Read Simple Pairing Mode
    {{17, 6}, {0x0C56, 1, 1}},             // Write Simple Pairing Mode
    {{18, 0}, {0x0C58, 0, 2}},             // Read Inquiry Response Transmit Power Level
    {{18, 1}, {0x0C59, 1, 1}},             // Write Inquiry Transmit Power Level
    {{22, 2}, {0x0C63, 8, 1}},             // Set Event Mask Page 2
    {{24, 5}, {0x0C6C, 0, 3}},             // Read LE Host Support
    {{24, 6}, {0x0C6D, 2, 1}},             // Write LE Host Support
};

sim::Bytes Command(uint16_t opcode, uint8_t paramLength)
{
    sim::Bytes packet{0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), paramLength};
    packet.resize(4 + paramLength, 0x00);
    if (opcode == 0x0C35) {
        packet[4] = 1;  // Num_Handles
    }
    return packet;
}

// Everything the controller sends now, as whole packets.
std::vector<sim::Bytes> Answers(sim::Controller& controller)
{
    std::vector<sim::Bytes> out;
    for (const std::string& hex : Drain(controller)) {
        out.push_back(H(hex));
    }
    return out;
}

TEST(SimSupportedCommands, EveryClaimedCommandIsAnsweredWithItsDefinedLength)
{
    Fixture f;
    f.controller.Receive(H("01021000"));
    std::vector<sim::Bytes> mask = Answers(f.controller);
    ASSERT_EQ(mask.size(), 1u);
    ASSERT_EQ(mask[0].size(), 7u + 64u);  // status and 64 octets
    ASSERT_EQ(mask[0][6], 0x00);
    int claimed = 0;
    for (int octet = 0; octet < 64; ++octet) {
        for (int bit = 0; bit < 8; ++bit) {
            if (!(mask[0][7 + octet] & (1 << bit))) {
                continue;
            }
            ++claimed;
            auto known = kHciCommands.find({octet, bit});
            ASSERT_NE(known, kHciCommands.end()) << "claimed octet " << octet << " bit " << bit << " is not in the table";
            const HciCommand& c = known->second;
            SCOPED_TRACE(::testing::Message() << "opcode 0x" << std::hex << c.opcode);
            f.controller.Receive(Command(c.opcode, c.paramLength));
            std::vector<sim::Bytes> answers = Answers(f.controller);
            if (c.answer == kNoEvent) {
                EXPECT_TRUE(answers.empty());
                continue;
            }
            ASSERT_FALSE(answers.empty());
            const sim::Bytes& a = answers[0];
            if (c.answer == kStatusEvent) {
                ASSERT_EQ(a.size(), 7u);
                EXPECT_EQ(a[1], 0x0F);
                EXPECT_EQ(a[5] | a[6] << 8, c.opcode);
                continue;
            }
            ASSERT_GE(a.size(), 7u);
            EXPECT_EQ(a[1], 0x0E);
            EXPECT_EQ(a[4] | a[5] << 8, c.opcode);
            EXPECT_EQ(a.size() - 6, static_cast<size_t>(c.answer)) << "return parameter length";
            EXPECT_EQ(a[2], a.size() - 3) << "event parameter length";
            if (c.answer > 1) {
                EXPECT_EQ(a[6], 0x00) << "a read refused";
            }
        }
    }
    // A mask of next to nothing would pass the loop above without a look.
    EXPECT_GT(claimed, 40);
}

// The Linux kernel's set-up of a BR/EDR controller (hci_uart's H4 over the
// endpoint): the commands it sends without looking at the mask, then those
// it sends because the mask claims them. Each is answered in full.
TEST(SimSupportedCommands, TheLinuxSetupSequenceIsAnsweredInFull)
{
    const uint16_t kSetup[] = {0x0C03, 0x1003, 0x1001, 0x1009, 0x1005, 0x0C23, 0x0C14, 0x0C25,
                               0x0C38, 0x0C39, 0x0C05, 0x0C16, 0x1002, 0x0C01, 0x0C0D, 0x080F,
                               0x0C1B, 0x0C46, 0x0C12, 0x1004};
    Fixture f;
    for (uint16_t opcode : kSetup) {
        SCOPED_TRACE(::testing::Message() << "opcode 0x" << std::hex << opcode);
        uint8_t paramLength = 0;
        int answer = 65;  // Read Local Supported Commands
        for (const auto& [position, c] : kHciCommands) {
            if (c.opcode == opcode) {
                paramLength = c.paramLength;
                answer = c.answer;
            }
        }
        f.controller.Receive(Command(opcode, paramLength));
        std::vector<sim::Bytes> answers = Answers(f.controller);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_GE(answers[0].size(), 7u);
        EXPECT_EQ(answers[0][4] | answers[0][5] << 8, opcode);
        EXPECT_EQ(answers[0][6], 0x00);
        EXPECT_EQ(answers[0].size() - 6, static_cast<size_t>(answer));
    }
}

}  // namespace
