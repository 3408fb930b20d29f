// Records of the btsnoop monitor format (datalink 2001), the one btmon
// writes and reads and Wireshark decodes as "Linux Bluetooth Monitor". A
// record's flags word is the controller index in the upper 16 bits and
// the opcode in the lower; packets travel without their H4 type byte,
// whose meaning (and direction) the opcode carries. Numbers inside the
// data are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/lib/hci_packets.h"

namespace qzv::host {

enum MonitorOpcode : uint16_t {
    kMonNewIndex = 0,     // type (1), bus (1), address (6), name (8)
    kMonDeleteIndex = 1,
    kMonCommand = 2,
    kMonEvent = 3,
    kMonAclTx = 4,
    kMonAclRx = 5,
    kMonScoTx = 6,
    kMonScoRx = 7,
    kMonOpenIndex = 8,
    kMonCloseIndex = 9,
    kMonIndexInfo = 10,   // address (6), manufacturer (2)
    kMonSystemNote = 12,  // text, zero-terminated
    kMonUserLogging = 13, // priority (1), ident length (1), ident, text; not written:
                          // tshark 4.0 finds every such record malformed
};

// The index of records that belong to no controller (system notes).
constexpr uint16_t kMonNoIndex = 0xFFFF;
// Bus of a New Index: virtual, UART.
constexpr uint8_t kMonBusVirtual = 0;
constexpr uint8_t kMonBusUart = 3;

constexpr uint32_t MonitorFlags(uint16_t index, uint16_t opcode)
{
    return static_cast<uint32_t>(index) << 16 | opcode;
}

// The opcode of an H4 packet type crossing the line one way; nullopt for
// a type that has none that way (an event to the controller).
std::optional<uint16_t> MonitorPacketOpcode(uint8_t type, bool toController);

Bytes MonitorNewIndex(uint8_t bus, const BdAddr& address, const std::string& name);
Bytes MonitorIndexInfo(const BdAddr& address, uint16_t manufacturer);
Bytes MonitorSystemNote(const std::string& text);

}  // namespace qzv::host
