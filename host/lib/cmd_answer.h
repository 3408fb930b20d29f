// qzv-ctl cmd's printout: the command sent and the event that answered
// it, decoded as far as the answer's own header goes (as hcitool cmd
// prints it, with names).
#pragma once

#include <optional>
#include <string>

#include "host/lib/hci_packets.h"

namespace qzv::host {

// Lines ending in newlines. command and answer are H4 packets, type byte
// first; an answer that is not a whole Command Complete or Command Status
// is shown as hex, 16 bytes to a line. The return parameters of Read
// BD_ADDR, Read Local Version Information and Read Local Name are decoded
// too.
std::string DescribeCommandAndAnswer(const Bytes& command, const Bytes& answer);

// "success", "unknown HCI command", ..., "error" for the rest.
std::string StatusName(uint8_t status);

// The status of a Command Complete (when it has one) or Command Status.
std::optional<uint8_t> AnswerStatus(const Bytes& answer);

// "Bluetooth 2.1" for an HCI or LMP version number, "unknown" past the
// table.
std::string CoreVersionName(uint8_t version);
// "Texas Instruments Inc." for a company identifier; "company" for one
// not in the short table.
std::string ManufacturerName(uint16_t company);

}  // namespace qzv::host
