// Small helpers of the registry tests: value byte images, UTF-16 file
// images, the source tree; and the shared temporary folder.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "ce/types.h"
#include "support/temp_dir.h"

namespace qzv::test {

// UTF-16LE bytes of the text, with or without the terminator.
inline std::vector<BYTE> Bytes(const std::u16string& text, bool bTerminate)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    if (bTerminate) {
        bytes.insert(bytes.end(), {0, 0});
    }
    return bytes;
}

// A file image in UTF-16 with its byte-order mark, from ASCII or UTF-8
// text of characters below U+0800 (enough for the tests).
inline std::string Utf16File(const std::string& utf8, bool bBigEndian = false)
{
    std::string out = bBigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto b = static_cast<unsigned char>(utf8[i]);
        unsigned cp = b;
        if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
        }
        char lo = static_cast<char>(cp & 0xFF);
        char hi = static_cast<char>(cp >> 8);
        out += bBigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// The source tree, for the shipped .reg files.
inline std::string SourceDir()
{
    const char* dir = std::getenv("QZV_SOURCE_DIR");
    return dir != nullptr ? dir : QZV_TEST_SOURCE_DIR;
}

}  // namespace qzv::test
