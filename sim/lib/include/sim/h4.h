// H4 framing as the controller sees it: the packet types the host sends,
// the sleep-protocol bytes, a parser that takes bytes in any split, and
// builders for the packets the controller sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

enum H4Type : uint8_t {
    kH4Command = 0x01,
    kH4Acl = 0x02,
    kH4Sco = 0x03,
    kH4Event = 0x04,
};

enum SleepByte : uint8_t {
    kGoToSleepInd = 0x30,
    kGoToSleepAck = 0x31,
    kWakeUpInd = 0x32,
    kWakeUpAck = 0x33,
};

bool IsSleepByte(uint8_t b);

// One row per packet type: a new type is one more row.
struct H4Layout {
    uint8_t type;
    uint8_t headerLength;  // bytes after the type byte
    uint8_t lengthOffset;  // offset of the length field inside the header
    uint8_t lengthWidth;   // 1 or 2 bytes, little-endian
};
// The layout of a type byte, or nullptr when it starts no packet.
const H4Layout* FindH4Layout(uint8_t type);

// What the parser found on the line.
struct H4Item {
    enum Kind { kPacket, kSleepByte, kGarbage };
    Kind kind;
    Bytes bytes;  // packet with its type byte, or the one byte
};

// Splits the host's byte stream. Sleep bytes and garbage are recognised
// only where a packet-type byte is expected; inside a packet every byte is
// data. A packet that never completes just stays pending.
class H4Parser {
public:
    using Sink = std::function<void(H4Item&&)>;
    void Feed(const uint8_t* data, size_t size, const Sink& sink);
    void Reset();
    // Bytes of a packet begun but not finished (0 between packets).
    size_t Pending() const { return m_packet.size(); }

private:
    Bytes m_packet;
    const H4Layout* m_layout = nullptr;
    size_t m_need = 0;  // bytes still missing from the current stage
    bool m_inPayload = false;
};

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(Bytes& out, uint16_t v);

// Builders of complete H4 packets, type byte first.
Bytes MakeEvent(uint8_t code, const Bytes& params);
Bytes MakeCommandComplete(uint16_t opcode, const Bytes& returnParams);
Bytes MakeCommandStatus(uint16_t opcode, uint8_t status);
Bytes MakeAcl(uint16_t handle, uint8_t packetBoundary, const Bytes& payload);
Bytes MakeNumberOfCompletedPackets(uint16_t handle, uint16_t count);

std::string ToHex(const Bytes& bytes, const char* separator = "");
// Hex digits, optionally separated by spaces, ':' or '-'; false on anything else.
bool ParseHex(const std::string& text, Bytes* out);

}  // namespace sim
