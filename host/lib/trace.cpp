// Trace lines. A packet that is not whole (wrong length, unknown type) is
// still shown, marked, so the trace never hides what crossed the line.
#include "host/lib/trace.h"

#include <cstdarg>
#include <cstdio>

#include "host/lib/hci_names.h"

namespace qzv::host {
namespace {

// Turns one H4 packet into one line of text. TraceLine puts the direction mark first and checks
// that the packet is whole; the helpers rely on that check when they index bytes without looking
// at the size. The type byte then picks CommandLine, DataLine or EventLine, and EventLine leaves
// the parameters to EventDetail, which tries one parser after another. Nothing is kept between
// calls.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...)
{
    // vsnprintf stops at 255 characters plus the terminator, so a longer piece is cut. Address
    // lists are therefore appended outside Format.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string CommandLine(const Bytes& p)
{
    // The opcode is sent low byte first: 03 0c gives 0x0c03.
    uint16_t opcode = static_cast<uint16_t>(p[1] | (p[2] << 8));
    return Format("HCI Command: %s (0x%04x) plen %u", OpcodeName(opcode).c_str(), opcode, p[3]);
}

std::string EventDetail(const Bytes& p)
{
    if (std::optional<CommandComplete> c = ParseCommandComplete(p)) {
        std::string line = Format(" ncmd %u opcode 0x%04x", c->ncmd, c->opcode);
        if (c->status) {
            line += Format(" status 0x%02x", *c->status);
        }
        if (std::optional<BdAddr> addr = ParseBdAddrComplete(p)) {
            line += " address " + FormatAddress(*addr);
        }
        return line;
    }
    if (std::optional<CommandStatus> s = ParseCommandStatus(p)) {
        return Format(" status 0x%02x ncmd %u opcode 0x%04x", s->status, s->ncmd, s->opcode);
    }
    if (std::optional<ConnectionComplete> c = ParseConnectionComplete(p)) {
        return Format(" status 0x%02x handle 0x%04x address %s", c->status, c->handle,
                      FormatAddress(c->addr).c_str());
    }
    if (std::optional<std::vector<InquiryResponse>> r = ParseInquiryResults(p)) {
        std::string line = Format(" responses %zu", r->size());
        for (const InquiryResponse& one : *r) {
            line += " " + FormatAddress(one.addr);
        }
        return line;
    }
    // No parser took the event, so only its parameter length is shown.
    return Format(" plen %u", p[2]);
}

std::string EventLine(const Bytes& p)
{
    return Format("HCI Event: %s (0x%02x)", EventName(p[1]).c_str(), p[1]) + EventDetail(p);
}

std::string DataLine(const char* kind, const Bytes& p)
{
    // The low 12 bits are the handle and the top four the flags: 0x2001 shows as handle 0x0001,
    // flags 0x02.
    uint16_t word = static_cast<uint16_t>(p[1] | (p[2] << 8));
    // ACL has a two-byte length, SCO a single byte.
    unsigned length = p[0] == kAclPacket ? static_cast<unsigned>(p[3] | (p[4] << 8)) : p[3];
    return Format("%s: handle 0x%04x flags 0x%02x dlen %u", kind, word & 0x0FFF, word >> 12, length);
}

}  // namespace

std::string TraceLine(Direction direction, const Bytes& packet)
{
    std::string line = direction == Direction::kSent ? "< " : "> ";
    if (!IsWholePacket(packet)) {
        return line + Format("Malformed H4 packet (%zu bytes): ", packet.size()) +
               HexBytes(packet, 0, 16) + (packet.size() > 16 ? " ..." : "");
    }
    switch (packet[0]) {
    case kCommandPacket: return line + CommandLine(packet);
    case kAclPacket: return line + DataLine("ACL Data", packet);
    case kScoPacket: return line + DataLine("SCO Data", packet);
    // Only events are left here, as unknown types fail the whole-packet check.
    default: return line + EventLine(packet);
    }
}

}  // namespace qzv::host
