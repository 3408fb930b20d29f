/*
 * Converts between the bytes of a script file and an Image, and reads and writes whole files.
 * Decode and Encode mirror each other field by field, with numbers stored low byte first, so a
 * change to the layout has to be made in both. Decode bounds each record before copying it and
 * stops at the first fault, while Encode trusts the sizes in the Image. Faults come back through
 * an out parameter and an empty or false result.
 */
#include "script_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qzv::script {

// The caller guarantees four readable bytes. Putting the value together byte by byte works at any
// alignment and host byte order, and the casts keep the shift by 24 out of a signed int's sign
// bit.
uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void PutLittleEndian16(Bytes& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Lets Decode record a fault and return in one statement; pError may be null.
static std::optional<Image> Fail(DecodeError* pError, size_t offset, std::string what)
{
    if (pError != nullptr) {
        *pError = DecodeError{offset, std::move(what)};
    }
    return std::nullopt;
}

std::optional<Image> Decode(const Bytes& file, DecodeError* pError)
{
    // Comes first because the magic, the header copy and the subtraction in the loop condition all
    // need at least the full header.
    if (file.size() < SCRIPT_HEADER_SIZE) {
        return Fail(pError, 0, "file of " + std::to_string(file.size()) +
                                   " bytes is shorter than the 32-byte header");
    }
    uint32_t magic = LittleEndian32(file.data());
    if (magic != SCRIPT_MAGIC) {
        char text[64];
        std::snprintf(text, sizeof text, "magic %08x is not 42535442 (\"BTSB\")", magic);
        return Fail(pError, 0, text);
    }
    Image image;
    std::memcpy(image.header.data(), file.data() + 4, image.header.size());
    size_t offset = SCRIPT_HEADER_SIZE;
    // offset never passes file.size(), so the subtraction cannot wrap, and each pass moves on by
    // at least the record's own four bytes. A 45-byte file with one record of 6 parameter bytes
    // goes from 32 to 42 and stops with 3 bytes left, which become the trailer.
    while (file.size() - offset >= SCRIPT_ACTION_SIZE) {
        const uint8_t* p = file.data() + offset;
        Record record;
        record.offset = offset;
        record.type = uint16_t(p[0] | p[1] << 8);
        size_t length = size_t(p[2] | p[3] << 8);
        if (length > SCRIPT_MAX_PARAMS) {
            return Fail(pError, offset, "action of type " + std::to_string(record.type) +
                                            " has " + std::to_string(length) +
                                            " parameter bytes, more than 520");
        }
        // Compared with what is left rather than by adding to offset; the loop condition has
        // ensured that the record's own four bytes are there.
        if (length > file.size() - offset - SCRIPT_ACTION_SIZE) {
            return Fail(pError, offset,
                        "action of type " + std::to_string(record.type) + " needs " +
                            std::to_string(length) + " parameter bytes, the file holds " +
                            std::to_string(file.size() - offset - SCRIPT_ACTION_SIZE));
        }
        record.params.assign(p + SCRIPT_ACTION_SIZE, p + SCRIPT_ACTION_SIZE + length);
        image.records.push_back(std::move(record));
        offset += SCRIPT_ACTION_SIZE + length;
    }
    image.trailer.assign(file.begin() + long(offset), file.end());
    return image;
}

// Ignores Record::offset, as positions follow from the order. Parameters must fit the 16-bit
// length field, and the trailer must stay shorter than a record head, or Decode would read it as
// another action.
Bytes Encode(const Image& image)
{
    Bytes out;
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(uint8_t(SCRIPT_MAGIC >> shift));
    }
    out.insert(out.end(), image.header.begin(), image.header.end());
    for (const Record& record : image.records) {
        PutLittleEndian16(out, record.type);
        PutLittleEndian16(out, uint16_t(record.params.size()));
        out.insert(out.end(), record.params.begin(), record.params.end());
    }
    out.insert(out.end(), image.trailer.begin(), image.trailer.end());
    return out;
}

namespace {
// Closes the file on each return path. unique_ptr does not call it for a null pointer, so a failed
// fopen needs no special case.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

bool ReadFileBytes(const std::string& path, Bytes* pBytes, std::string* pError)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *pError = path + ": " + std::strerror(errno);
        return false;
    }
    // Done only after the open succeeded, so a file that cannot be opened leaves the caller's
    // bytes unchanged.
    pBytes->clear();
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        pBytes->insert(pBytes->end(), chunk, chunk + got);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (std::ferror(file.get())) {
        *pError = path + ": read failed";
        return false;
    }
    return true;
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes, std::string* pError)
{
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        *pError = path + ": " + std::strerror(errno);
        return false;
    }
    // The flush brings buffered write errors out while they can still be reported, since
    // FileCloser drops the result of fclose. Empty input passes, as 0 bytes written equals its
    // size.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        std::fflush(file.get()) != 0) {
        *pError = path + ": write failed";
        return false;
    }
    return true;
}

}  // namespace qzv::script
