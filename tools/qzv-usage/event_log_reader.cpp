// Reading event-log files record by record.
#include "event_log_reader.h"

#include <cerrno>
#include <cstring>

namespace qzv::eventlog {
namespace {

// Eight characters without a terminating zero, so it is compared with memcmp and not as a string.
constexpr char kMagic[8] = {'Q', 'Z', 'V', 'C', 'E', 'L', 'O', 'G'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
// Id, data length, flag and bits at 2 bytes each, two zones at 4 each and the time at 8. The data
// follows directly.
constexpr size_t kRecordHeaderSize = 24;

// Reads a little-endian number of up to 8 bytes from its last byte down: 34 12 gives 0x12, then
// 0x1234.
uint64_t Le(const uint8_t* p, size_t cb)
{
    uint64_t value = 0;
    for (size_t i = cb; i-- > 0;) {
        value = (value << 8) | p[i];
    }
    return value;
}

}  // namespace

// False covers both the end of the file and a read error; callers tell them apart with ferror.
// Zero bytes skip fread, as an empty vector may have a null data pointer.
bool EventLogReader::ReadExactly(void* pBuffer, size_t cb, size_t* pcbGot)
{
    *pcbGot = cb == 0 ? 0 : std::fread(pBuffer, 1, cb, m_file.get());
    // Partial reads count too. Next relies on this to tell a clean end from a truncated record.
    m_offset += *pcbGot;
    return *pcbGot == cb;
}

bool EventLogReader::Open(const std::string& path, std::string* pError)
{
    // Replacing the handle closes a file opened earlier, and the resets below let one reader be
    // used for several files.
    m_file.reset(std::fopen(path.c_str(), "rb"));
    m_offset = 0;
    m_index = 0;
    m_bFailed = false;
    if (!m_file) {
        *pError = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    uint8_t header[kHeaderSize];
    size_t cbGot = 0;
    const bool bWhole = ReadExactly(header, sizeof(header), &cbGot);
    // Asked first, so that a failing read is not reported as a wrong or short file.
    if (std::ferror(m_file.get())) {
        *pError = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // The length test keeps memcmp off bytes that were not read. A 5-byte file is no event log; a
    // 12-byte one with the magic is a truncated log.
    if (cbGot < sizeof(kMagic) || std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
        *pError = "not an event log (no QZVCELOG magic)";
        return false;
    }
    if (!bWhole) {
        *pError = "truncated event-log header";
        return false;
    }
    const uint64_t version = Le(header + 8, 2);
    const uint64_t headerSize = Le(header + 10, 2);
    if (version != kVersion) {
        *pError = "unsupported event-log version " + std::to_string(version);
        return false;
    }
    // Also keeps the subtraction below from wrapping around to a huge size.
    if (headerSize < kHeaderSize) {
        *pError = "bad event-log header size " + std::to_string(headerSize);
        return false;
    }
    // A later header may be longer; what follows ours is skipped.
    std::vector<uint8_t> rest(headerSize - kHeaderSize);
    // A header size of 20 skips 4 bytes, and the first record starts at offset 20.
    if (!ReadExactly(rest.data(), rest.size(), &cbGot)) {
        *pError = "truncated event-log header";
        return false;
    }
    return true;
}

EventLogReader::Result EventLogReader::Next(LogRecord* pRecord, std::string* pError)
{
    if (m_bFailed) {
        *pError = "reading stopped at an earlier error";
        return Result::Error;
    }
    const uint64_t offset = m_offset;
    const size_t index = m_index + 1;
    uint8_t header[kRecordHeaderSize];
    size_t cbGot = 0;
    bool bWhole = ReadExactly(header, sizeof(header), &cbGot);
    if (bWhole) {
        // The length field has 16 bits, so a damaged one asks for 65535 bytes at most.
        pRecord->data.resize(static_cast<size_t>(Le(header + 2, 2)));
        bWhole = ReadExactly(pRecord->data.data(), pRecord->data.size(), &cbGot);
    }
    if (std::ferror(m_file.get())) {
        m_bFailed = true;
        *pError = std::string("cannot read: ") + std::strerror(errno);
        return Result::Error;
    }
    if (!bWhole) {
        // The offset did not move, so not one byte was left. Ten bytes of a 24-byte header would
        // have moved it.
        if (offset == m_offset) {
            return Result::End;  // nothing after the last whole record
        }
        // After part of a record the position is no longer at a record boundary, so later calls
        // must not go on reading.
        m_bFailed = true;
        *pError = "record " + std::to_string(index) + " at offset " + std::to_string(offset) +
                  " is truncated";
        return Result::Error;
    }
    // The count moves on only for a whole record. After an error pRecord may hold new data beside
    // the old fields.
    m_index = index;
    pRecord->index = index;
    pRecord->offset = offset;
    pRecord->id = static_cast<uint16_t>(Le(header, 2));
    pRecord->flag = static_cast<uint16_t>(Le(header + 4, 2));
    pRecord->bits = static_cast<uint16_t>(Le(header + 6, 2));
    pRecord->zoneUser = static_cast<uint32_t>(Le(header + 8, 4));
    pRecord->zoneCE = static_cast<uint32_t>(Le(header + 12, 4));
    pRecord->usecWritten = Le(header + 16, 8);
    return Result::Record;
}

}  // namespace qzv::eventlog
