// qzv-ctl cmd's printout: the command sent and the event that answered
// it, decoded as far as the answer's own header goes (as hcitool cmd
// prints it, with names).
#pragma once

#include <string>

#include "host/lib/hci_packets.h"

namespace qzv::host {

// Lines ending in newlines. command and answer are H4 packets, type byte
// first; an answer that is not a whole Command Complete or Command Status
// is shown as hex.
std::string DescribeCommandAndAnswer(const Bytes& command, const Bytes& answer);

// "success", "unknown HCI command", ..., "error" for the rest.
std::string StatusName(uint8_t status);

}  // namespace qzv::host
