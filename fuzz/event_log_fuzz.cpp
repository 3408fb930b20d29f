// The event-log reader behind qzv-usage: the records it reads, written back
// in the file's format, are the file's bytes from the header on, and it
// stops exactly where a record no longer fits; the command's verdict agrees
// with the reader's.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "event_log_reader.h"
#include "fuzz_check.h"
#include "tests/support/temp_dir.h"
#include "usage_record.h"
#include "usage_report.h"

using qzv::eventlog::EventLogReader;
using qzv::eventlog::LogRecord;

namespace {

// Appends the low cb bytes of value, lowest first, whatever the host's byte order: 0x1234 with cb
// 2 gives 34 12. cb must not exceed 8, or the shift would reach the width of the 64-bit value.
void PutLe(std::vector<uint8_t>* pOut, uint64_t value, size_t cb)
{
    for (size_t i = 0; i < cb; ++i) {
        pOut->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Rebuilds a record from its decoded fields alone, so a field decoded wrongly shows up as a byte
// difference. The order and widths are the file's: 2+2+2+2+4+4+8 = 24 bytes, then the data, whose
// length is the second field.
std::vector<uint8_t> RecordBytes(const LogRecord& r)
{
    std::vector<uint8_t> bytes;
    PutLe(&bytes, r.id, 2);
    PutLe(&bytes, r.data.size(), 2);
    PutLe(&bytes, r.flag, 2);
    PutLe(&bytes, r.bits, 2);
    PutLe(&bytes, r.zoneUser, 4);
    PutLe(&bytes, r.zoneCE, 4);
    PutLe(&bytes, r.usecWritten, 8);
    bytes.insert(bytes.end(), r.data.begin(), r.data.end());
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the whole process; each input overwrites the same file, and trunc drops the tail of
    // a longer earlier one.
    static qzv::test::TempDir dir;
    const std::string path = dir.Path() + "/in.celog";
    {
        // The scope closes the stream, so the bytes are flushed before the reader opens the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    EventLogReader reader;
    std::string error;
    const bool fOpened = reader.Open(path, &error);
    // A file that does not open counts as not whole, so the command must report trouble for it
    // too.
    bool fWhole = fOpened;
    bool fDamaged = false;
    if (fOpened) {
        // Little-endian header size from bytes 10 and 11; reading them relies on Open refusing a
        // file too short to hold them.
        const size_t headerSize = data[10] | (data[11] << 8);
        size_t offset = headerSize;
        size_t index = 0;
        LogRecord record;
        for (;;) {
            EventLogReader::Result result = reader.Next(&record, &error);
            if (result == EventLogReader::Result::End) {
                FUZZ_CHECK(offset == size, "end at %zu of %zu bytes", offset, size);
                break;
            }
            if (result == EventLogReader::Result::Error) {
                FUZZ_CHECK(offset < size, "an error after the last byte");
                // The length field is looked at only when the 24 fixed bytes are there. With 30
                // bytes left and a length of 10, need is 34, so the refusal is right; with a
                // length of 6 it would fail the check.
                const size_t need = size - offset < 24 ? 24 : 24 + (data[offset + 2] |
                                                                    (data[offset + 3] << 8));
                FUZZ_CHECK(size - offset < need, "a whole record at %zu refused: %s", offset,
                           error.c_str());
                fWhole = false;
                break;
            }
            // Counted before the comparison, as the reader numbers records from 1.
            ++index;
            FUZZ_CHECK(record.index == index && record.offset == offset,
                       "record %zu at %zu reported as %zu at %llu", index, offset, record.index,
                       static_cast<unsigned long long>(record.offset));
            const std::vector<uint8_t> bytes = RecordBytes(record);
            // The size test comes first: it keeps std::equal from reading past the input.
            FUZZ_CHECK(offset + bytes.size() <= size &&
                           std::equal(bytes.begin(), bytes.end(), data + offset),
                       "record %zu does not give back the file's bytes", index);
            offset += bytes.size();
            // One damaged record marks the whole log, whatever follows it.
            fDamaged |= qzv::usage::ClassifyRecord(record.id, record.data).state ==
                        qzv::usage::UsageState::Damaged;
        }
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = qzv::usage::ReportUsage(path, false, out, err);
    // Trouble outranks damage: a damaged record followed by a cut-off one expects kExitTrouble.
    const int expected = !fWhole ? qzv::usage::kExitTrouble
                         : fDamaged ? qzv::usage::kExitDamaged
                                    : qzv::usage::kExitAllValid;
    FUZZ_CHECK(status == expected, "qzv-usage exits %d, the reader says %d", status, expected);
    return 0;
}
