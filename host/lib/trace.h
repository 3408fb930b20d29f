// The readable trace: one line per packet, "<" sent and ">" received, in
// the style of the usual Bluetooth monitors:
//   < HCI Command: Reset (0x0c03) plen 0
//   > HCI Event: Command Complete (0x0e) ncmd 1 opcode 0x0c03 status 0x00
#pragma once

#include <string>

#include "host/lib/hci_packets.h"

namespace qzv::host {

std::string TraceLine(Direction direction, const Bytes& packet);

}  // namespace qzv::host
