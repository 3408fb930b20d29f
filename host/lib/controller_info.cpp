// Decoding what a controller says of itself.
#include "host/lib/controller_info.h"

#include <cstdio>

namespace qzv::host {

std::optional<LocalVersion> ParseLocalVersion(const Bytes& p)
{
    if (p.size() < 8) {
        return std::nullopt;
    }
    LocalVersion version;
    version.hciVersion = p[0];
    version.hciRevision = static_cast<uint16_t>(p[1] | p[2] << 8);
    version.lmpVersion = p[3];
    version.manufacturer = static_cast<uint16_t>(p[4] | p[5] << 8);
    version.lmpSubversion = static_cast<uint16_t>(p[6] | p[7] << 8);
    return version;
}

std::string CoreVersionName(uint8_t version)
{
    // The core specification's numbers, 0 (1.0b) to 13 (5.4).
    static const char* const kNames[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0",
                                         "4.1",  "4.2", "5.0", "5.1", "5.2", "5.3", "5.4"};
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", version);
    if (version >= sizeof kNames / sizeof kNames[0]) {
        return hex;
    }
    return std::string(kNames[version]) + " (" + hex + ")";
}

std::string ManufacturerName(uint16_t manufacturer)
{
    // The company identifiers of the controllers such a handheld carries.
    static const struct {
        uint16_t id;
        const char* name;
    } kNames[] = {
        {0, "Ericsson Technology Licensing"}, {2, "Intel Corp."}, {13, "Texas Instruments Inc."},
        {15, "Broadcom Corporation"}, {29, "Qualcomm"}, {93, "Realtek Semiconductor Corporation"},
    };
    for (const auto& entry : kNames) {
        if (entry.id == manufacturer) {
            return std::string(entry.name) + " (" + std::to_string(manufacturer) + ")";
        }
    }
    return std::to_string(manufacturer);
}

}  // namespace qzv::host
