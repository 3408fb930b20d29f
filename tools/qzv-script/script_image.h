// An init script file as bytes and as a list of records: the 32-byte
// header (magic and 28 further bytes), the action records and 1 to 3
// trailing bytes that the driver ignores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "init/script_format.h"

namespace qzv::script {

using Bytes = std::vector<uint8_t>;

struct Record {
    uint16_t type = 0;
    Bytes params;
    size_t offset = 0;  // of the record in the file; set by Decode
};

struct Image {
    std::array<uint8_t, SCRIPT_HEADER_SIZE - 4> header{};  // after the magic
    std::vector<Record> records;
    Bytes trailer;  // 0 to 3 bytes
};

// A fault that keeps a file from being read as a script, at a byte offset.
struct DecodeError {
    size_t offset = 0;
    std::string what;
};

// Reads a file the way the driver does: header, magic, records with at most
// SCRIPT_MAX_PARAMS parameter bytes, each wholly inside the file. Fills
// *pError and returns nothing on the first fault.
std::optional<Image> Decode(const Bytes& file, DecodeError* pError);

// The file's bytes; Decode(Encode(image)) gives the image back.
Bytes Encode(const Image& image);

uint32_t LittleEndian32(const uint8_t* p);

// File I/O for the tool and its tests; false, with errno's text in *pError.
bool ReadFileBytes(const std::string& path, Bytes* pBytes, std::string* pError);
bool WriteFileBytes(const std::string& path, const Bytes& bytes, std::string* pError);

}  // namespace qzv::script
