// The H4 framing check of a packet the host writes.
#include "host/lib/h4_check.h"

#include <cstdio>

#include "sim/h4.h"

namespace qzv::host {
namespace {

// Checks that the bytes are exactly one H4 packet of a kind the host sends, going from the type
// byte to the header and then to the length field, and returns the first mismatch as text, or an
// empty string when all fits.
const char* KindName(uint8_t type)
{
    switch (type) {
    case sim::kH4Command: return "a command";
    case sim::kH4Acl: return "an ACL data packet";
    default: return "a SCO data packet";
    }
}

std::string Plural(size_t count, const char* one)
{
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

std::string H4FramingFault(const std::vector<uint8_t>& packet)
{
    if (packet.empty()) {
        return "no bytes";
    }
    char type[8];
    std::snprintf(type, sizeof type, "%02x", packet[0]);
    if (packet[0] == sim::kH4Event) {
        return std::string("type byte 04 is an event, which only the controller sends");
    }
    const sim::H4Layout* layout = sim::FindH4Layout(packet[0]);
    if (layout == nullptr) {
        return std::string("type byte ") + type +
               " starts no packet (01 command, 02 ACL data, 03 SCO data)";
    }
    const size_t header = 1 + layout->headerLength;
    // The length field lies inside the header, so a packet too short for its header must be turned
    // away before that field is read.
    if (packet.size() < header) {
        return std::string(KindName(packet[0])) + " needs " + Plural(layout->headerLength, "header byte") +
               " after its type byte, " + std::to_string(packet.size() - 1) + " given";
    }
    // For the ACL packet 02 01 00 03 00 aa bb cc the header ends after 5 bytes, and 03 00, low
    // byte first, gives 3, which matches the 3 bytes left.
    size_t length = packet[1 + layout->lengthOffset];
    if (layout->lengthWidth == 2) {
        length |= static_cast<size_t>(packet[2 + layout->lengthOffset]) << 8;
    }
    const size_t follow = packet.size() - header;
    if (follow != length) {
        return std::string(KindName(packet[0])) + " whose length field says " + Plural(length, "byte") +
               " after its header, but " + std::to_string(follow) + (follow == 1 ? " follows" : " follow");
    }
    return {};
}

}  // namespace qzv::host
