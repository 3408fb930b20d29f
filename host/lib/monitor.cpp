// Monitor-format records.
#include "host/lib/monitor.h"

namespace qzv::host {
namespace {

// Addresses travel least significant byte first.
void PutAddress(Bytes& out, const BdAddr& address)
{
    out.insert(out.end(), address.rbegin(), address.rend());
}

// The added zero ends the text inside the record, so an empty text still gives one byte.
void PutText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

// Commands and events have one direction each, so the opposite direction gives nullopt; ACL and
// SCO data cross both ways and have a separate opcode for each.
std::optional<uint16_t> MonitorPacketOpcode(uint8_t type, bool toController)
{
    switch (type) {
    case kCommandPacket: return toController ? std::optional<uint16_t>(kMonCommand) : std::nullopt;
    case kEventPacket: return toController ? std::nullopt : std::optional<uint16_t>(kMonEvent);
    case kAclPacket: return toController ? kMonAclTx : kMonAclRx;
    case kScoPacket: return toController ? kMonScoTx : kMonScoRx;
    default: return std::nullopt;
    }
}

Bytes MonitorNewIndex(uint8_t bus, const BdAddr& address, const std::string& name)
{
    Bytes data{0x00, bus};  // type 0: a primary controller
    PutAddress(data, address);
    // The name field is exactly 8 bytes: a shorter name is padded with zeros, and a longer one is
    // cut and then has no terminator. "hci0" becomes four letters and four zeros.
    for (size_t i = 0; i < 8; i++) {
        data.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    }
    return data;
}

Bytes MonitorIndexInfo(const BdAddr& address, uint16_t manufacturer)
{
    Bytes data;
    PutAddress(data, address);
    // Low byte first: 0x1234 is stored as 34 12.
    data.push_back(static_cast<uint8_t>(manufacturer));
    data.push_back(static_cast<uint8_t>(manufacturer >> 8));
    return data;
}

Bytes MonitorSystemNote(const std::string& text)
{
    Bytes data;
    PutText(data, text);
    return data;
}

}  // namespace qzv::host
