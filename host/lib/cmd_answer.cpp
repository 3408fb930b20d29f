// The command and its answer as text.
#include "host/lib/cmd_answer.h"

#include <cstdio>

#include "host/lib/hci_names.h"

namespace qzv::host {
namespace {

constexpr size_t kHexPerLine = 16;

// digits is a minimum width, padded with zeros: Hex(12, 2) gives "0x0c". Even eight digits fit the
// buffer.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string OpcodeText(uint16_t opcode)
{
    return OpcodeName(opcode) + " (" + Hex(opcode, 4) + ")";
}

// label, then the bytes 16 to a line; the lines after the first indented
// under the first byte.
std::string HexLines(const std::string& label, const Bytes& bytes, size_t first = 0)
{
    // Covers empty input as well as a start past the end, so the result has at least one line.
    if (first >= bytes.size()) {
        return "  " + label + "none\n";
    }
    std::string text;
    // The 2 stands for the indent before the label. "return parameters: " has 19 characters, so
    // its later lines start with 21 spaces.
    const std::string margin(2 + label.size(), ' ');
    for (size_t at = first; at < bytes.size(); at += kHexPerLine) {
        text += (at == first ? "  " + label : margin) + HexBytes(bytes, at, kHexPerLine) + "\n";
    }
    return text;
}

// Reads two bytes unchecked, low byte first: 0D 00 gives 13. The caller must know that at + 1 is
// inside bytes.
uint16_t Le16At(const Bytes& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The return parameters of the answers people ask for most, as btmon
// shows them; empty for the rest or for a short answer.
std::string DecodeReturn(uint16_t opcode, const Bytes& params)
{
    switch (opcode) {
    case kOpReadBdAddr:
        if (params.size() >= 6) {
            BdAddr addr;
            for (size_t i = 0; i < 6; i++) {
                // The address arrives with its lowest byte first, so it is turned round: params[5]
                // becomes addr[0].
                addr[i] = params[5 - i];
            }
            return "  address " + FormatAddress(addr) + "\n";
        }
        break;
    case kOpReadLocalVersion:
        // The layout is HCI version at 0, revision at 1, LMP version at 3, manufacturer at 4 and
        // subversion at 6. The text shows the subversion before the manufacturer, so the offsets
        // below are not in rising order.
        if (params.size() >= 8) {
            return "  HCI version " + CoreVersionName(params[0]) + " (" + Hex(params[0], 2) + "), revision " +
                   Hex(Le16At(params, 1), 4) + "\n  LMP version " + CoreVersionName(params[3]) + " (" +
                   Hex(params[3], 2) + "), subversion " + Hex(Le16At(params, 6), 4) + "\n  manufacturer " +
                   ManufacturerName(Le16At(params, 4)) + " (" + std::to_string(Le16At(params, 4)) + ")\n";
        }
        break;
    case kOpReadLocalName: {
        std::string name;
        // The name ends at the first zero byte or at the end of the parameters, whichever comes
        // first.
        for (size_t i = 0; i < params.size() && params[i] != 0; i++) {
            const char ch = static_cast<char>(params[i]);
            name += ch >= ' ' && ch <= '~' ? ch : '?';
        }
        // No parameters give no line at all, while a leading zero byte gives an empty name in
        // quotes.
        return params.empty() ? std::string() : "  name \"" + name + "\"\n";
    }
    }
    return {};
}

}  // namespace

// Codes not listed share the text "error"; the printout puts the hex value beside it, so they can
// still be told apart.
std::string StatusName(uint8_t status)
{
    switch (status) {
    case 0x00: return "success";
    case 0x01: return "unknown HCI command";
    case 0x02: return "unknown connection identifier";
    case 0x03: return "hardware failure";
    case 0x04: return "page timeout";
    case 0x05: return "authentication failure";
    case 0x07: return "memory capacity exceeded";
    case 0x08: return "connection timeout";
    case 0x0C: return "command disallowed";
    case 0x11: return "unsupported feature or parameter value";
    case 0x12: return "invalid HCI command parameters";
    case 0x1F: return "unspecified error";
    default: return "error";
    }
}

std::string CoreVersionName(uint8_t version)
{
    // The version number is the index, so the order matters: 4 gives "2.1" and 13, the last entry,
    // "5.4". A new version has to go at the end.
    static const char* const kNames[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0",
                                         "4.1",  "4.2", "5.0", "5.1", "5.2", "5.3", "5.4"};
    return version < sizeof kNames / sizeof kNames[0] ? std::string("Bluetooth ") + kNames[version]
                                                       : std::string("unknown");
}

std::string ManufacturerName(uint16_t company)
{
    switch (company) {
    case 0: return "Ericsson Technology Licensing";
    case 2: return "Intel Corp.";
    case 10: return "Qualcomm Technologies International, Ltd. (QTIL)";
    case 13: return "Texas Instruments Inc.";
    case 15: return "Broadcom Corporation";
    case 29: return "Qualcomm";
    case 70: return "MediaTek, Inc.";
    case 93: return "Realtek Semiconductor Corporation";
    default: return "company";
    }
}

std::optional<uint8_t> AnswerStatus(const Bytes& answer)
{
    if (std::optional<CommandComplete> complete = ParseCommandComplete(answer)) {
        // A Command Complete without a status ends the search here with nullopt; it is not tried
        // as a Command Status.
        return complete->status;
    }
    if (std::optional<CommandStatus> status = ParseCommandStatus(answer)) {
        return status->status;
    }
    return std::nullopt;
}

std::string DescribeCommandAndAnswer(const Bytes& command, const Bytes& answer)
{
    std::string text;
    // Type byte, two opcode bytes and the length byte are needed for the heading; a shorter
    // command is left out and the text starts with the answer.
    if (command.size() >= 4) {
        // The opcode is little-endian, with the ogf in the top 6 bits and the ocf in the low 10:
        // bytes 01 10 give 0x1001, which is ogf 4 and ocf 1. The plen shown is the command's own
        // length byte, not a count of the bytes that follow.
        const uint16_t opcode = static_cast<uint16_t>(command[1] | command[2] << 8);
        text += "< HCI Command: " + OpcodeName(opcode) + " (ogf " + Hex(opcode >> 10, 2) + ", ocf " +
                Hex(opcode & 0x3FF, 4) + ") plen " + std::to_string(command[3]) + "\n";
        if (command.size() > 4) {
            text += HexLines("", command, 4);
        }
    }
    const std::optional<Event> event = ParseEvent(answer);
    if (!event) {
        // HexLines indents its first line by two spaces; dropping them puts the "> " in the first
        // column, like the other headings.
        return text + HexLines("> ", answer).substr(2);
    }
    text += "> HCI Event: " + EventName(event->code) + " (" + Hex(event->code, 2) + ") plen " +
            std::to_string(event->params.size()) + "\n";
    if (std::optional<CommandComplete> complete = ParseCommandComplete(answer)) {
        text += "  " + OpcodeText(complete->opcode) + " ncmd " + std::to_string(complete->ncmd) + "\n";
        if (complete->status) {
            text += "  status " + Hex(*complete->status, 2) + " (" + StatusName(*complete->status) + ")\n";
            // Return parameters are decoded only on success, but the hex dump below follows in
            // either case, so a failed or unknown command still shows its bytes.
            if (*complete->status == 0) {
                text += DecodeReturn(complete->opcode, complete->returnParams);
            }
        }
        text += HexLines("return parameters: ", complete->returnParams);
    } else if (std::optional<CommandStatus> status = ParseCommandStatus(answer)) {
        text += "  " + OpcodeText(status->opcode) + " ncmd " + std::to_string(status->ncmd) + "\n";
        text += "  status " + Hex(status->status, 2) + " (" + StatusName(status->status) + ")\n";
    } else {
        // Any other event has no opcode to name, so its parameters are shown as plain hex.
        text += HexLines("", event->params);
    }
    return text;
}

}  // namespace qzv::host
