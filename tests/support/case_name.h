// Names for the cases of a parameterised table, so that ctest lists
// "Suite.Test/Ms1500To2s" rather than a dump of the parameter's bytes.
#pragma once

#include <cstdio>
#include <string>

namespace qzv::test {

// Text as a test name: letters and digits kept, anything else '_'; "Empty"
// for no text.
inline std::string CaseName(const std::string& text)
{
    std::string name;
    for (unsigned char c : text) {
        const bool fAlnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        name += fAlnum ? static_cast<char>(c) : '_';
    }
    return name.empty() ? "Empty" : name;
}

inline std::string CaseName(const std::u16string& text)
{
    std::string narrow;
    for (char16_t c : text) {
        narrow += c < 0x80 ? static_cast<char>(c) : '_';
    }
    return CaseName(narrow);
}

inline std::string Hex(unsigned long value)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%lX", value);
    return buffer;
}

}  // namespace qzv::test
