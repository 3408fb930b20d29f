// Script file bytes built by hand, for files that no assembler writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qzv::init_test {

inline std::vector<uint8_t> Le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<uint8_t> Header()
{
    std::vector<uint8_t> header = {0x42, 0x54, 0x53, 0x42};
    header.resize(32, 0);
    return header;
}

// One record; the length field is the parameters' size unless given.
inline std::vector<uint8_t> Rec(uint16_t type, const std::vector<uint8_t>& params, int length = -1)
{
    uint16_t l = uint16_t(length < 0 ? params.size() : size_t(length));
    std::vector<uint8_t> out = {uint8_t(type), uint8_t(type >> 8), uint8_t(l), uint8_t(l >> 8)};
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

inline std::vector<uint8_t> First(std::vector<uint8_t> bytes, size_t count)
{
    bytes.resize(count);
    return bytes;
}

inline std::vector<uint8_t> Name(const std::string& name)
{
    std::vector<uint8_t> out(name.begin(), name.end());
    out.push_back(0);
    return out;
}

}  // namespace qzv::init_test
