// Builders and parsers of the HCI packets the stand-in sends and reads.
#include "host/lib/hci_packets.h"

#include <cstdio>

#include "sim/h4.h"

namespace qzv::host {
namespace {

using sim::PutLe16;

// Builds HCI packets as byte vectors in H4 form and takes received ones apart again. The command
// builders lay out their parameters least significant byte first and leave the header to
// MakeCommand. In the other direction the event parsers go through ParseEvent, which holds the
// packet against its own length field, and then test the event code and the parameter size before
// they index a field. Le16 checks no bounds itself, so its caller must have shown that at + 1 lies
// inside the vector. No state is kept between calls.
uint16_t Le16(const Bytes& bytes, size_t at) { return sim::Le16(&bytes[at]); }

// On the wire the address goes least significant byte first.
void PutAddress(Bytes& out, const BdAddr& addr)
{
    // The index is unsigned, so it is tested before it is decremented; 00:1A:7D:DA:71:13 goes out
    // as 13 71 DA 7D 1A 00.
    for (size_t i = addr.size(); i-- > 0;) {
        out.push_back(addr[i]);
    }
}

// Undoes PutAddress. The caller must have checked that six bytes follow from at.
BdAddr AddressAt(const Bytes& bytes, size_t at)
{
    BdAddr addr{};
    for (size_t i = 0; i < addr.size(); ++i) {
        addr[addr.size() - 1 - i] = bytes[at + i];
    }
    return addr;
}

}  // namespace

std::string FormatAddress(const BdAddr& addr)
{
    // Six pairs and five colons make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2],
                  addr[3], addr[4], addr[5]);
    return text;
}

bool ParseAddress(const std::string& text, BdAddr* out)
{
    unsigned v[6];
    char tail;
    // A seventh conversion means text was left over: "0:1A:7D:DA:71:133" has 17 characters too,
    // but its last 3 lands in tail and the count is 7. On failure *out is left untouched.
    if (text.size() != 17 ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6) {
        return false;
    }
    for (size_t i = 0; i < 6; ++i) {
        (*out)[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

std::string HexBytes(const Bytes& bytes, size_t first, size_t count)
{
    std::string out;
    char hex[4];
    // Written as i - first < count because first + count would wrap round with the default count
    // of SIZE_MAX. A first beyond the end gives an empty string.
    for (size_t i = first; i < bytes.size() && i - first < count; ++i) {
        std::snprintf(hex, sizeof hex, "%s%02x", out.empty() ? "" : " ", bytes[i]);
        out += hex;
    }
    return out;
}

Bytes MakeCommand(uint16_t opcode, const Bytes& params)
{
    Bytes packet{kCommandPacket};
    PutLe16(packet, opcode);
    // The length field is one byte, so params may hold at most 255 bytes.
    packet.push_back(static_cast<uint8_t>(params.size()));
    packet.insert(packet.end(), params.begin(), params.end());
    return packet;
}

Bytes MakeReset() { return MakeCommand(kOpReset); }

Bytes MakeReadBdAddr() { return MakeCommand(kOpReadBdAddr); }

Bytes MakeInquiry(uint32_t lap, uint8_t length, uint8_t maxResponses)
{
    // The access code is 24 bits wide: 0x9E8B33 goes out as 33 8B 9E, and the top byte of lap is
    // not sent.
    Bytes params{static_cast<uint8_t>(lap), static_cast<uint8_t>(lap >> 8),
                 static_cast<uint8_t>(lap >> 16), length, maxResponses};
    return MakeCommand(kOpInquiry, params);
}

Bytes MakeCreateConnection(const BdAddr& peer, uint8_t pageScanRepetitionMode, uint16_t clockOffset)
{
    Bytes params;
    PutAddress(params, peer);
    PutLe16(params, 0xCC18);  // packet types DM1 DH1 DM3 DH3 DM5 DH5
    params.push_back(pageScanRepetitionMode);
    params.push_back(0x00);                                   // reserved
    // Bit 15 marks the offset as valid, so 0x1234 goes out as 34 92. ParseInquiryResults clears
    // that bit, so its clockOffset can be passed in as it is.
    PutLe16(params, static_cast<uint16_t>(clockOffset | 0x8000));  // offset valid
    params.push_back(0x01);                                   // role switch allowed
    return MakeCommand(kOpCreateConnection, params);
}

Bytes MakeDisconnect(uint16_t handle, uint8_t reason)
{
    Bytes params;
    PutLe16(params, handle);
    params.push_back(reason);
    return MakeCommand(kOpDisconnect, params);
}

Bytes MakeAclData(uint16_t handle, uint8_t boundary, const Bytes& payload)
{
    return sim::MakeAcl(handle, boundary, payload);
}

Bytes MakeL2capFrame(uint16_t cid, const Bytes& data)
{
    // The length counts data alone, not this four-byte header: five bytes for channel 0x003F start
    // with 05 00 3F 00.
    Bytes frame{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8),
                static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Bytes MakeEventPacket(uint8_t code, const Bytes& params) { return sim::MakeEvent(code, params); }

bool IsWholePacket(const Bytes& packet)
{
    if (packet.empty()) {
        return false;
    }
    const sim::H4Layout* layout = sim::FindH4Layout(packet[0]);
    // The header must be there in full before its length field can be read.
    if (!layout || packet.size() < 1u + layout->headerLength) {
        return false;
    }
    // Layout offsets count from after the type byte, hence the 1. For the event 04 0E 04 01 03 0C
    // 00 the length is read at 2 and gives 4, and 1 + 2 + 4 is the packet's 7 bytes. Surplus bytes
    // fail the test just as missing ones do.
    size_t at = 1u + layout->lengthOffset;
    size_t length = layout->lengthWidth == 2 ? Le16(packet, at) : packet[at];
    return packet.size() == 1u + layout->headerLength + length;
}

std::optional<Event> ParseEvent(const Bytes& packet)
{
    if (packet.size() < 3 || packet[0] != kEventPacket || !IsWholePacket(packet)) {
        return std::nullopt;
    }
    return Event{packet[1], Bytes(packet.begin() + 3, packet.end())};
}

std::optional<CommandComplete> ParseCommandComplete(const Bytes& packet)
{
    std::optional<Event> event = ParseEvent(packet);
    if (!event || event->code != kEvCommandComplete || event->params.size() < 3) {
        return std::nullopt;
    }
    CommandComplete complete{event->params[0], Le16(event->params, 1), std::nullopt, {}};
    // With exactly three parameter bytes the status stays absent, which a caller can tell apart
    // from a status of 0.
    if (event->params.size() > 3) {
        complete.status = event->params[3];
        complete.returnParams.assign(event->params.begin() + 4, event->params.end());
    }
    return complete;
}

std::optional<CommandStatus> ParseCommandStatus(const Bytes& packet)
{
    std::optional<Event> event = ParseEvent(packet);
    if (!event || event->code != kEvCommandStatus || event->params.size() < 4) {
        return std::nullopt;
    }
    // Here the status comes before the command credit, and the opcode starts at 2, not at 1 as in
    // a Command Complete.
    return CommandStatus{event->params[0], event->params[1], Le16(event->params, 2)};
}

std::optional<uint16_t> AnsweredOpcode(const Bytes& packet)
{
    if (std::optional<CommandComplete> complete = ParseCommandComplete(packet)) {
        return complete->opcode;
    }
    if (std::optional<CommandStatus> status = ParseCommandStatus(packet)) {
        return status->opcode;
    }
    return std::nullopt;
}

std::optional<std::vector<InquiryResponse>> ParseInquiryResults(const Bytes& packet)
{
    std::optional<Event> event = ParseEvent(packet);
    if (!event || event->params.empty()) {
        return std::nullopt;
    }
    // Standard result: all addresses, then all scan modes, ... (each field
    // as an array); with RSSI the same without the second reserved byte.
    const Bytes& p = event->params;
    size_t count = p[0];
    size_t stride;
    switch (event->code) {
    case kEvInquiryResult: stride = 14; break;
    case kEvInquiryResultWithRssi: stride = 14; break;
    // The extended event carries a single response whatever its count byte says: 1 + 254 bytes
    // fill the 255 an event can hold.
    case kEvExtendedInquiryResult: stride = 14 + 240; count = 1; break;
    default: return std::nullopt;
    }
    // This one test covers the indexing below; two standard responses need 29 bytes. A count of 0
    // passes and gives an empty list, not nullopt.
    if (p.size() < 1 + count * stride) {
        return std::nullopt;
    }
    std::vector<InquiryResponse> out;
    const bool fRssi = event->code != kEvInquiryResult;
    // Field offsets inside the arrays: address 6, scan repetition mode 1,
    // reserved (2 without RSSI, 1 with), class 3, clock offset 2, RSSI 1.
    const size_t reserved = fRssi ? 1 : 2;
    for (size_t i = 0; i < count; ++i) {
        // With two responses and RSSI the addresses start at 1, the modes at 13, the classes at
        // 17, the clock offsets at 23 and the RSSI values at 27.
        size_t addrAt = 1 + 6 * i;
        size_t modeAt = 1 + 6 * count + i;
        size_t classAt = 1 + (7 + reserved) * count + 3 * i;
        size_t clockAt = 1 + (10 + reserved) * count + 2 * i;
        size_t rssiAt = 1 + (12 + reserved) * count + i;
        InquiryResponse r{AddressAt(p, addrAt), p[modeAt],
                          static_cast<uint32_t>(p[classAt] | (p[classAt + 1] << 8) | (p[classAt + 2] << 16)),
                          static_cast<uint16_t>(Le16(p, clockAt) & 0x7FFF), std::nullopt};
        // Without RSSI, rssiAt points past the last array, so it must not be read then.
        if (fRssi) {
            // The byte is signed: 0xC4 means -60.
            r.rssi = static_cast<int8_t>(p[rssiAt]);
        }
        out.push_back(r);
    }
    return out;
}

std::optional<ConnectionComplete> ParseConnectionComplete(const Bytes& packet)
{
    std::optional<Event> event = ParseEvent(packet);
    // Eleven bytes are status, handle, address, link type and encryption mode; the last two are
    // not passed on. A failed connection parses as well, so the caller must look at the status.
    if (!event || event->code != kEvConnectionComplete || event->params.size() < 11) {
        return std::nullopt;
    }
    return ConnectionComplete{event->params[0],
                              static_cast<uint16_t>(Le16(event->params, 1) & 0x0FFF),
                              AddressAt(event->params, 3)};
}

std::optional<AclData> ParseAclData(const Bytes& packet)
{
    if (packet.size() < 5 || packet[0] != kAclPacket || !IsWholePacket(packet)) {
        return std::nullopt;
    }
    // One word packs three fields: 0x202A is handle 0x02A, boundary 2, broadcast 0.
    uint16_t word = Le16(packet, 1);
    return AclData{static_cast<uint16_t>(word & 0x0FFF), static_cast<uint8_t>((word >> 12) & 0x3),
                   static_cast<uint8_t>((word >> 14) & 0x3), Bytes(packet.begin() + 5, packet.end())};
}

std::optional<BdAddr> ParseBdAddrComplete(const Bytes& packet)
{
    std::optional<CommandComplete> complete = ParseCommandComplete(packet);
    // An absent status also compares unequal to 0, so an answer without return parameters is
    // refused here.
    if (!complete || complete->opcode != kOpReadBdAddr || complete->status != 0 ||
        complete->returnParams.size() < 6) {
        return std::nullopt;
    }
    return AddressAt(complete->returnParams, 0);
}

}  // namespace qzv::host
