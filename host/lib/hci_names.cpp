// Names of the opcodes and events the stand-in, the simulator and the
// driver's post-reset configuration exchange. One row per name.
#include "host/lib/hci_names.h"

#include <cstdio>

namespace qzv::host {
namespace {

// Turns opcodes and event codes into display names by a linear search through two constant tables.
// A vendor opcode without a row still gets a text that carries its number. Other values without a
// row become "Unknown", so the caller gets a printable string for every input.
struct OpcodeRow {
    uint16_t opcode;
    const char* name;
};

// An opcode holds its group in the upper six bits and the command in the lower ten: 0x0C03 is
// group 0x03, command 0x003.
constexpr OpcodeRow kOpcodes[] = {
    {0x0401, "Inquiry"},
    {0x0402, "Inquiry Cancel"},
    {0x0405, "Create Connection"},
    {0x0406, "Disconnect"},
    {0x0419, "Remote Name Request"},
    {0x080F, "Write Default Link Policy Settings"},
    {0x0C01, "Set Event Mask"},
    {0x0C03, "Reset"},
    {0x0C05, "Set Event Filter"},
    {0x0C13, "Write Local Name"},
    {0x0C14, "Read Local Name"},
    {0x0C16, "Write Connection Accept Timeout"},
    {0x0C18, "Write Page Timeout"},
    {0x0C1A, "Write Scan Enable"},
    {0x0C23, "Read Class of Device"},
    {0x0C24, "Write Class of Device"},
    {0x0C25, "Read Voice Setting"},
    {0x0C33, "Host Buffer Size"},
    {0x0C45, "Write Inquiry Mode"},
    {0x0C56, "Write Simple Pairing Mode"},
    {0x1001, "Read Local Version Information"},
    {0x1002, "Read Local Supported Commands"},
    {0x1003, "Read Local Supported Features"},
    {0x1004, "Read Local Extended Features"},
    {0x1005, "Read Buffer Size"},
    {0x1009, "Read BD ADDR"},
    // The controller's vendor commands that the post-reset configuration
    // and the shipped init scripts send.
    {0xFD06, "Vendor: PCM codec configuration"},
    {0xFD0C, "Vendor: sleep mode configuration"},
    {0xFD10, "Vendor: clock calibration"},
    {0xFD1C, "Vendor: fast-connect page timing"},
    {0xFD26, "Vendor: low-power oscillator"},
    {0xFD28, "Vendor: coexistence signalling"},
    {0xFD82, "Vendor: output power vector"},
    {0xFF36, "Vendor: UART speed"},
};

struct EventRow {
    uint8_t code;
    const char* name;
};

constexpr EventRow kEvents[] = {
    {0x01, "Inquiry Complete"},
    {0x02, "Inquiry Result"},
    {0x03, "Connect Complete"},
    {0x04, "Connect Request"},
    {0x05, "Disconnect Complete"},
    {0x07, "Remote Name Req Complete"},
    {0x0E, "Command Complete"},
    {0x0F, "Command Status"},
    {0x10, "Hardware Error"},
    {0x13, "Number of Completed Packets"},
    {0x1B, "Max Slots Change"},
    {0x22, "Inquiry Result with RSSI"},
    {0x2F, "Extended Inquiry Result"},
    {0xFF, "Vendor"},
};

}  // namespace

std::string OpcodeName(uint16_t opcode)
{
    // The table goes first, so 0xFD06 gives its listed name and not the numeric vendor form below.
    for (const OpcodeRow& row : kOpcodes) {
        if (row.opcode == opcode) {
            return row.name;
        }
    }
    // Group 0x3F spans 0xFC00 to 0xFFFF; 0xFC01, which has no row, becomes "Vendor 0xfc01".
    if ((opcode >> 10) == 0x3F) {
        // The text takes 13 characters and a terminator, so it is never cut.
        char text[24];
        std::snprintf(text, sizeof text, "Vendor 0x%04x", opcode);
        return text;
    }
    return "Unknown";
}

// Unlike opcodes, codes without a row get no number in the text, so two of them read the same.
std::string EventName(uint8_t code)
{
    for (const EventRow& row : kEvents) {
        if (row.code == code) {
            return row.name;
        }
    }
    return "Unknown";
}

}  // namespace qzv::host
