// What a controller says of itself: the answer to Read Local Version
// Information (cmd_answer.h names its versions and maker).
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

}  // namespace qzv::host
