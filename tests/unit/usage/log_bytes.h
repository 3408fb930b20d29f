// Reading, patching and writing whole files, and building event-log bytes
// by hand, for tests that need files the writer would never produce.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void PutLe(Bytes* pOut, uint64_t value, size_t cb)
{
    for (size_t i = 0; i < cb; ++i) {
        pOut->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The 16-byte file header, version and header size as given.
inline Bytes LogHeader(uint16_t version = 1, uint16_t headerSize = 16)
{
    Bytes bytes = {'Q', 'Z', 'V', 'C', 'E', 'L', 'O', 'G'};
    PutLe(&bytes, version, 2);
    PutLe(&bytes, headerSize, 2);
    PutLe(&bytes, 0, 4);
    return bytes;
}

// One record: the 24-byte header and the data.
inline Bytes RecordBytes(uint16_t id, const Bytes& data, uint64_t usec = 0)
{
    Bytes bytes;
    PutLe(&bytes, id, 2);
    PutLe(&bytes, data.size(), 2);
    PutLe(&bytes, 0, 2);
    PutLe(&bytes, 0, 2);
    PutLe(&bytes, 0, 4);
    PutLe(&bytes, 0x40000000, 4);
    PutLe(&bytes, usec, 8);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
