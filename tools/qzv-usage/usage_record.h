// The driver's usage-time records as a reader of the event log sees them:
// event id 0x3FFF, 16 bytes (code 225, seconds, 1, check word), checked by
// the record CRC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::usage {

constexpr uint16_t kUsageEventId = 0x3FFF;
constexpr size_t kUsageRecordSize = 16;
constexpr uint32_t kUsageRecordCode = 225;
// The generator the driver uses; writer and reader must agree on it.
constexpr uint32_t kCrcPolynomial = 0x04C11DB7;

// The record CRC's register (MSB first, from 0, no reflection, no final
// XOR) run over the bytes. Over a whole intact record it ends at
// 0xFFFFFFFF.
uint32_t CrcRegister(const uint8_t* pData, size_t cb);

enum class UsageState { NotUsage, Valid, Damaged };
struct UsageInfo {
    UsageState state = UsageState::NotUsage;
    uint32_t seconds = 0;  // as stored, also in a damaged 16-byte record
    std::string damage;    // why a damaged record is: "8 bytes, not 16", ...
};

// Every record of the usage event id is a usage record, counted once:
// valid when it has 16 bytes, its check holds and its code is 225;
// damaged otherwise (another length, a failed check whatever the code
// says, or another code under a check that holds).
UsageInfo ClassifyRecord(uint16_t id, const std::vector<uint8_t>& data);

// "h:mm:ss", hours unbounded.
std::string FormatDuration(uint64_t seconds);

}  // namespace qzv::usage
