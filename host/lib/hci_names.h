// Readable names of HCI opcodes and event codes, for the trace and the demo.
#pragma once

#include <cstdint>
#include <string>

namespace qzv::host {

// "Reset", "Read BD ADDR", "Vendor 0xfd06" for vendor commands, "Unknown"
// otherwise.
std::string OpcodeName(uint16_t opcode);
// "Command Complete", ..., "Unknown".
std::string EventName(uint8_t code);

}  // namespace qzv::host
