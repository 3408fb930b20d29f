// What a controller says of itself, decoded as hciconfig -a shows it:
// the answer to Read Local Version Information, the names of core
// versions and of a few manufacturers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/lib/hci_packets.h"

namespace qzv::host {

struct LocalVersion {
    uint8_t hciVersion = 0;
    uint16_t hciRevision = 0;
    uint8_t lmpVersion = 0;
    uint16_t manufacturer = 0;
    uint16_t lmpSubversion = 0;
};

// From a Command Complete's return parameters (after the status); nullopt
// when they are short.
std::optional<LocalVersion> ParseLocalVersion(const Bytes& returnParams);

// "2.1 (0x04)"; "0x0f" alone for a number the core has not assigned.
std::string CoreVersionName(uint8_t version);
// "Texas Instruments Inc. (13)"; the number alone for one not listed.
std::string ManufacturerName(uint16_t manufacturer);

}  // namespace qzv::host
