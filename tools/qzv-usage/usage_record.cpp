// Checking and decoding usage-time records.
#include "usage_record.h"

#include <cstdio>

namespace qzv::usage {
namespace {

// Judges a single record from its id and bytes, and formats durations. ClassifyRecord settles the
// id and the length before it decodes anything, so Le32, which checks no bounds, reads only inside
// a 16-byte record.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t CrcRegister(const uint8_t* pData, size_t cb)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < cb; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            // Read before the shift, which drops the top bit. Nothing carries in the first 32
            // bits: the single byte 0x80 leaves 0x80.
            const bool carry = (crc & 0x80000000u) != 0;
            crc = (crc << 1) | ((pData[i] >> bit) & 1u);
            if (carry) {
                crc ^= kCrcPolynomial;
            }
        }
    }
    return crc;
}

UsageInfo ClassifyRecord(uint16_t id, const std::vector<uint8_t>& data)
{
    UsageInfo info;
    if (id != kUsageEventId) {
        return info;
    }
    // Damaged until proven otherwise, so the failing paths only add their reason.
    info.state = UsageState::Damaged;
    if (data.size() != kUsageRecordSize) {
        info.damage = std::to_string(data.size()) + " bytes, not " + std::to_string(kUsageRecordSize);
        return info;
    }
    info.seconds = Le32(data.data() + 4);
    const uint32_t code = Le32(data.data());
    // Tested before the code, so a record that fails both is reported for its check word.
    if (CrcRegister(data.data(), data.size()) != 0xFFFFFFFFu) {
        info.damage = "check word does not match";
    } else if (code != kUsageRecordCode) {
        info.damage = "code " + std::to_string(code) + ", not " + std::to_string(kUsageRecordCode);
    } else {
        info.state = UsageState::Valid;
    }
    return info;
}

std::string FormatDuration(uint64_t seconds)
{
    char text[40];
    // 90061 s gives 25:01:01: the hours don't wrap into days.
    std::snprintf(text, sizeof(text), "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

}  // namespace qzv::usage
