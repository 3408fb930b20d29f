// Decoding what a controller says of itself.
#include "host/lib/controller_info.h"

namespace qzv::host {

// Two-byte fields are little-endian: p[4] = 0x0D and p[5] = 0x00 give manufacturer 13. Bytes after
// the eighth are ignored.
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

}  // namespace qzv::host
