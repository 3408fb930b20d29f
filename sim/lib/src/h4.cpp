// H4 framing: the table of packet layouts, the host-stream parser and the
// builders of the packets the controller sends.
#include "sim/h4.h"

#include <algorithm>
#include <cctype>

namespace sim {
namespace {

// Cuts a host byte stream into H4 packets and builds the packets that travel the other way, with
// hex conversion beside them. Feed finds the table row for a type byte through FindH4Layout, and
// that row tells it how many header bytes to collect and where the payload length sits in them.
// The parse state stays in the members between calls, so a packet may arrive in pieces of any
// size. The event builders lay out their parameters with PutLe16 and leave the framing to
// MakeEvent.
constexpr H4Layout kLayouts[] = {
    {kH4Command, 3, 2, 1},  // opcode (2), parameter length (1)
    {kH4Acl, 4, 2, 2},      // handle with flags (2), data length (2)
    {kH4Sco, 3, 2, 1},      // handle (2), data length (1)
    {kH4Event, 2, 1, 1},    // event code (1), parameter length (1)
};

}  // namespace

bool IsSleepByte(uint8_t b) { return b >= kGoToSleepInd && b <= kWakeUpAck; }

const H4Layout* FindH4Layout(uint8_t type) {
    for (const H4Layout& layout : kLayouts) {
        if (layout.type == type) return &layout;
    }
    return nullptr;
}

void H4Parser::Reset() {
    m_packet.clear();
    m_layout = nullptr;
    m_need = 0;
    m_inPayload = false;
}

void H4Parser::Feed(const uint8_t* data, size_t size, const Sink& sink) {
    size_t i = 0;
    while (i < size) {
        if (!m_layout) {
            uint8_t b = data[i++];
            m_layout = FindH4Layout(b);
            if (!m_layout) {
                // Sleep bytes count as such only here, between packets; the same value inside a
                // header or payload is plain data.
                sink(H4Item{IsSleepByte(b) ? H4Item::kSleepByte : H4Item::kGarbage, Bytes{b}});
                continue;
            }
            m_packet.assign(1, b);
            m_need = m_layout->headerLength;
            m_inPayload = false;
            continue;
        }
        size_t take = std::min(m_need, size - i);
        m_packet.insert(m_packet.end(), data + i, data + i + take);
        i += take;
        m_need -= take;
        // Bytes still due mean the input is used up; the next call goes on from m_need.
        if (m_need > 0) break;
        if (!m_inPayload) {
            // The 1 skips the type byte, which lengthOffset does not count. An ACL header 2A 00 05
            // 00 has offset 2, so the length is read at m_packet[3] and gives 5.
            const uint8_t* len = &m_packet[1 + m_layout->lengthOffset];
            m_need = m_layout->lengthWidth == 2 ? Le16(len) : len[0];
            m_inPayload = true;
        }
        // Tested after the header as well as after the payload, so a packet with length 0 goes out
        // at once instead of waiting for another byte.
        if (m_need == 0) {
            Bytes packet;
            packet.swap(m_packet);
            // The reset comes before the sink call, so the sink meets a parser that is already
            // between packets.
            Reset();
            sink(H4Item{H4Item::kPacket, std::move(packet)});
        }
    }
}

void PutLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes MakeEvent(uint8_t code, const Bytes& params) {
    Bytes out(3 + params.size());
    out[0] = kH4Event;
    out[1] = code;
    out[2] = static_cast<uint8_t>(params.size());
    std::copy(params.begin(), params.end(), out.begin() + 3);
    return out;
}

Bytes MakeCommandComplete(uint16_t opcode, const Bytes& returnParams) {
    Bytes params{0x01};  // Num_HCI_Command_Packets
    PutLe16(params, opcode);
    params.insert(params.end(), returnParams.begin(), returnParams.end());
    return MakeEvent(0x0E, params);
}

Bytes MakeCommandStatus(uint16_t opcode, uint8_t status) {
    // Here the status comes before the packet count, while Command Complete starts with the count.
    // Opcode 0x0C03 with status 0 gives 00 01 03 0C.
    Bytes params{status, 0x01};
    PutLe16(params, opcode);
    return MakeEvent(0x0F, params);
}

Bytes MakeAcl(uint16_t handle, uint8_t packetBoundary, const Bytes& payload) {
    Bytes out{kH4Acl};
    // The handle takes the low 12 bits and the boundary flag bits 12 and 13; the top two bits stay
    // 0. Handle 0x002A with flag 2 gives 0x202A, sent as 2A 20.
    PutLe16(out, static_cast<uint16_t>((handle & 0x0FFF) | ((packetBoundary & 0x3) << 12)));
    PutLe16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes MakeNumberOfCompletedPackets(uint16_t handle, uint16_t count) {
    Bytes params{0x01};
    PutLe16(params, handle);
    PutLe16(params, count);
    return MakeEvent(0x13, params);
}

std::string ToHex(const Bytes& bytes, const char* separator) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

bool ParseHex(const std::string& text, Bytes* out) {
    Bytes bytes;
    // Holds the first digit of a pair, or -1 when none waits; 0 could not serve as the mark
    // because it is a digit's value.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            if (high >= 0) return false;  // a lone digit before a separator
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // An odd digit at the end fails too, and *out is written only after this check, so a failed
    // parse leaves it untouched. Empty text succeeds with no bytes.
    if (high >= 0) return false;
    *out = std::move(bytes);
    return true;
}

}  // namespace sim
