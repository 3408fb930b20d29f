// The text form of an init script, one statement per line ('#' starts a
// comment):
//   header <28 hex bytes>        the header bytes after the magic (default 0)
//   send <hex bytes>             ACTION_SEND_PACKET with one H4 packet
//   serial <baud|keep> <0|1|keep> ACTION_SERIAL_PORT (keep = 0xFFFFFFFF)
//   pause <ms>                   ACTION_PAUSE
//   include <name>               ACTION_NESTED_SCRIPT, the name NUL-terminated
//   action <type> <hex bytes>    any record, as its type and parameter bytes
// The short forms are refused where the driver would refuse the record
// (an empty send, a command whose length byte disagrees with it, a pause
// without end, a bad include name); an action line writes it anyway.
//   trailer <1-3 hex bytes>      bytes after the last record, last statement
// Hex bytes are tokens of hex digit pairs ("01 03 0c 00" or "01030c00").
// Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <optional>
#include <string>

#include "script_image.h"

namespace qzv::script {

struct AsmError {
    size_t line = 0;  // 1-based
    std::string what;
};

std::optional<Image> Assemble(const std::string& text, AsmError* pError);

// Text that Assemble turns back into the same image, byte for byte: records
// that a short form cannot reproduce exactly (or that the driver would
// refuse) become `action` lines. Commands carry their opcode's name as a
// comment.
std::string Disassemble(const Image& image);

}  // namespace qzv::script
