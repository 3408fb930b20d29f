// The command and its answer as text.
#include "host/lib/cmd_answer.h"

#include <cstdio>

#include "host/lib/hci_names.h"

namespace qzv::host {
namespace {

// Renders an HCI command and the event that answered it as indented text, "<" for the command and
// ">" for the event. DescribeCommandAndAnswer decodes as much as the bytes allow and falls back to
// plain hex for the rest. The small helpers give numbers, opcodes and status codes the same look
// in both halves.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    // digits is a minimum width: 3 with two digits gives 0x03, and a larger value is not cut.
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string OpcodeText(uint16_t opcode)
{
    return OpcodeName(opcode) + " (" + Hex(opcode, 4) + ")";
}

}  // namespace

std::string StatusName(uint8_t status)
{
    switch (status) {
    case 0x00: return "success";
    case 0x01: return "unknown HCI command";
    case 0x02: return "unknown connection identifier";
    case 0x03: return "hardware failure";
    case 0x0C: return "command disallowed";
    case 0x11: return "unsupported feature or parameter value";
    case 0x12: return "invalid HCI command parameters";
    default: return "error";
    }
}

std::string DescribeCommandAndAnswer(const Bytes& command, const Bytes& answer)
{
    std::string text;
    // Type byte, two opcode bytes and the length byte are needed; a shorter command is left out of
    // the text.
    if (command.size() >= 4) {
        // The opcode is low byte first: 01 03 0c 00 gives 0x0c03, which splits into ogf 0x03 and
        // ocf 0x0003.
        const uint16_t opcode = static_cast<uint16_t>(command[1] | command[2] << 8);
        text += "< HCI Command: " + OpcodeName(opcode) + " (ogf " + Hex(opcode >> 10, 2) + ", ocf " +
                Hex(opcode & 0x3FF, 4) + ") plen " + std::to_string(command[3]) + "\n";
        if (command.size() > 4) {
            text += "  " + HexBytes(command, 4) + "\n";
        }
    }
    const std::optional<Event> event = ParseEvent(answer);
    if (!event) {
        return text + "> " + HexBytes(answer) + "\n";
    }
    text += "> HCI Event: " + EventName(event->code) + " (" + Hex(event->code, 2) + ") plen " +
            std::to_string(event->params.size()) + "\n";
    if (std::optional<CommandComplete> complete = ParseCommandComplete(answer)) {
        text += "  " + OpcodeText(complete->opcode) + " ncmd " + std::to_string(complete->ncmd) + "\n";
        // The status is optional in a Command Complete; without one, no status line is printed.
        if (complete->status) {
            text += "  status " + Hex(*complete->status, 2) + " (" + StatusName(*complete->status) + ")\n";
        }
        text += "  return parameters: " +
                (complete->returnParams.empty() ? std::string("none") : HexBytes(complete->returnParams)) +
                "\n";
    } else if (std::optional<CommandStatus> status = ParseCommandStatus(answer)) {
        text += "  " + OpcodeText(status->opcode) + " ncmd " + std::to_string(status->ncmd) + "\n";
        text += "  status " + Hex(status->status, 2) + " (" + StatusName(status->status) + ")\n";
    } else {
        // Another event, or one that neither parser accepts, still shows its parameters.
        text += "  " + HexBytes(event->params) + "\n";
    }
    return text;
}

}  // namespace qzv::host
