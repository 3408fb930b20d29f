// HCI packets as the stack stand-in builds and reads them. A packet is
// always held in its H4 form: the packet-type byte first, then the HCI
// packet, as HCI_WritePacket takes it and HCI_ReadPacket delivers it.
// Parsers never trust the wire: a packet too short for its fields gives
// nullopt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzv::host {

using Bytes = std::vector<uint8_t>;
// In display order (most significant byte first), as "00:1A:7D:DA:71:13".
using BdAddr = std::array<uint8_t, 6>;

// Seen from the stack: sent to the controller, or received from it.
enum class Direction { kSent, kReceived };

enum PacketType : uint8_t {
    kCommandPacket = 0x01,
    kAclPacket = 0x02,
    kScoPacket = 0x03,
    kEventPacket = 0x04,
};

// Opcodes and event codes the stand-in uses by name.
enum Opcode : uint16_t {
    kOpInquiry = 0x0401,
    kOpCreateConnection = 0x0405,
    kOpDisconnect = 0x0406,
    kOpReset = 0x0C03,
    kOpReadLocalName = 0x0C14,
    kOpReadLocalVersion = 0x1001,
    kOpReadBdAddr = 0x1009,
};

enum EventCode : uint8_t {
    kEvInquiryComplete = 0x01,
    kEvInquiryResult = 0x02,
    kEvConnectionComplete = 0x03,
    kEvDisconnectionComplete = 0x05,
    kEvCommandComplete = 0x0E,
    kEvCommandStatus = 0x0F,
    kEvHardwareError = 0x10,
    kEvNumberOfCompletedPackets = 0x13,
    kEvInquiryResultWithRssi = 0x22,
    kEvExtendedInquiryResult = 0x2F,
};

std::string FormatAddress(const BdAddr& addr);
bool ParseAddress(const std::string& text, BdAddr* out);
std::string HexBytes(const Bytes& bytes, size_t first = 0, size_t count = SIZE_MAX);

// --- builders (complete H4 packets) ---
Bytes MakeCommand(uint16_t opcode, const Bytes& params = {});
Bytes MakeReset();
Bytes MakeReadBdAddr();
// lap: the inquiry access code, 0x9E8B33 for the general one; length in
// units of 1.28 s.
Bytes MakeInquiry(uint32_t lap, uint8_t length, uint8_t maxResponses);
Bytes MakeCreateConnection(const BdAddr& peer, uint8_t pageScanRepetitionMode, uint16_t clockOffset);
Bytes MakeDisconnect(uint16_t handle, uint8_t reason);
// boundary: packet boundary flag (2 = first automatically flushable).
Bytes MakeAclData(uint16_t handle, uint8_t boundary, const Bytes& payload);
// A basic L2CAP frame (B-frame): length of data, channel id, data.
Bytes MakeL2capFrame(uint16_t cid, const Bytes& data);
// The fixed channel for test data (the AMP test manager's), which btmon
// and Wireshark show as plain payload.
constexpr uint16_t kL2capTestChannel = 0x003F;
Bytes MakeEventPacket(uint8_t code, const Bytes& params);

// --- parsers ---
// True when the packet is exactly as long as its header says.
bool IsWholePacket(const Bytes& packet);

struct Event {
    uint8_t code;
    Bytes params;
};
std::optional<Event> ParseEvent(const Bytes& packet);

struct CommandComplete {
    uint8_t ncmd;
    uint16_t opcode;
    std::optional<uint8_t> status;  // absent for a Command Complete without return parameters
    Bytes returnParams;             // after the status byte
};
std::optional<CommandComplete> ParseCommandComplete(const Bytes& packet);

struct CommandStatus {
    uint8_t status;
    uint8_t ncmd;
    uint16_t opcode;
};
std::optional<CommandStatus> ParseCommandStatus(const Bytes& packet);

// The opcode a Command Complete or Command Status answers.
std::optional<uint16_t> AnsweredOpcode(const Bytes& packet);

struct InquiryResponse {
    BdAddr addr;
    uint8_t pageScanRepetitionMode;
    uint32_t classOfDevice;
    uint16_t clockOffset;
    std::optional<int8_t> rssi;
};
// The responses of an Inquiry Result, with RSSI, or Extended event.
std::optional<std::vector<InquiryResponse>> ParseInquiryResults(const Bytes& packet);

struct ConnectionComplete {
    uint8_t status;
    uint16_t handle;
    BdAddr addr;
};
std::optional<ConnectionComplete> ParseConnectionComplete(const Bytes& packet);

struct AclData {
    uint16_t handle;
    uint8_t boundary;
    uint8_t broadcast;
    Bytes payload;
};
std::optional<AclData> ParseAclData(const Bytes& packet);

// Read_BD_ADDR's address from its Command Complete with status 0.
std::optional<BdAddr> ParseBdAddrComplete(const Bytes& packet);

}  // namespace qzv::host
