// Script file bytes built by hand, so that tests can make files that no
// assembler would write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::script::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The 32-byte header with the magic "BTSB".
inline Bytes Header(uint8_t fill = 0)
{
    Bytes header = {0x42, 0x54, 0x53, 0x42};
    header.resize(32, fill);
    return header;
}

// One record; the length field is the parameters' size unless given.
inline Bytes Rec(uint16_t type, const Bytes& params, int length = -1)
{
    uint16_t l = uint16_t(length < 0 ? params.size() : size_t(length));
    Bytes out = {uint8_t(type), uint8_t(type >> 8), uint8_t(l), uint8_t(l >> 8)};
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

inline Bytes Name(const std::string& name)
{
    Bytes out(name.begin(), name.end());
    out.push_back(0);
    return out;
}

}  // namespace qzv::script::test
