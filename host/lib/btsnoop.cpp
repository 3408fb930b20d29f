// The btsnoop writer.
#include "host/lib/btsnoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/write_all.h"

namespace qzv::host {
namespace {

// Most significant byte first: 1002 (0x3EA) goes out as 00 00 03 EA.
void PutBe32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void PutBe64(Bytes& out, uint64_t value)
{
    PutBe32(out, static_cast<uint32_t>(value >> 32));
    PutBe32(out, static_cast<uint32_t>(value));
}

bool WriteAll(int fd, const Bytes& bytes)
{
    return sim::WriteAll(fd, bytes.data(), bytes.size());
}

}  // namespace

Bytes BtsnoopFileHeader(uint32_t datalink)
{
    Bytes header{'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    PutBe32(header, 1);
    PutBe32(header, datalink);
    return header;
}

Bytes BtsnoopRecord(Direction direction, const Bytes& packet, uint64_t usecSince1970)
{
    // A received event gets flags 3, a sent command 2 and a received data packet 1. An empty
    // packet has no type byte to look at, so only the direction bit can be set.
    uint32_t flags = direction == Direction::kReceived ? 0x1 : 0x0;
    if (!packet.empty() && (packet[0] == kCommandPacket || packet[0] == kEventPacket)) {
        flags |= 0x2;
    }
    return BtsnoopRecord(flags, packet, usecSince1970);
}

Bytes BtsnoopRecord(uint32_t flags, const Bytes& data, uint64_t usecSince1970)
{
    Bytes record;
    // Four 32-bit fields and one 64-bit field make the 24 bytes, so a 4-byte packet gives a
    // 28-byte record.
    record.reserve(24 + data.size());
    PutBe32(record, static_cast<uint32_t>(data.size()));
    PutBe32(record, static_cast<uint32_t>(data.size()));
    PutBe32(record, flags);
    PutBe32(record, 0);
    PutBe64(record, usecSince1970 + kBtsnoopEpochDelta);
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

bool BtsnoopWriter::Open(const std::string& path, std::string* error)
{
    return Open(path, kDatalinkH4, error);
}

// The new descriptor stays local until the header is written. A failed call therefore leaves m_fd,
// m_path, m_error and m_records as they were; only m_noReader follows each attempt. error must not
// be null, since every failure writes to it.
bool BtsnoopWriter::Open(const std::string& path, uint32_t datalink, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Non-blocking only for the open: a FIFO without a reader fails with
    // ENXIO at once; writes then block, so a slow reader slows the capture
    // rather than losing records.
    sim::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
    // errno has to be read right after the open, before another call can change it.
    m_noReader = !fd && errno == ENXIO;
    if (!fd) {
        *error = m_noReader ? "no process reads the FIFO " + path
                            : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    // Clears just O_NONBLOCK and keeps the other status flags.
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *error = "cannot set up " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteAll(fd.Get(), BtsnoopFileHeader(datalink))) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    m_fd = std::move(fd);
    m_path = path;
    // Clearing the old error lets Append work again after an earlier write failure.
    m_error.clear();
    m_records = 0;
    return true;
}

bool BtsnoopWriter::Write(Direction direction, const Bytes& packet)
{
    return Write(direction, packet, std::chrono::system_clock::now());
}

bool BtsnoopWriter::Write(Direction direction, const Bytes& packet,
                          std::chrono::system_clock::time_point at)
{
    // A time before 1970 is negative and wraps in the cast, but adding the epoch delta wraps it
    // back: -1 becomes kBtsnoopEpochDelta - 1.
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
    return Append(BtsnoopRecord(direction, packet, static_cast<uint64_t>(usec.count())));
}

bool BtsnoopWriter::WriteRecord(uint32_t flags, const Bytes& data,
                                std::chrono::system_clock::time_point at)
{
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
    return Append(BtsnoopRecord(flags, data, static_cast<uint64_t>(usec.count())));
}

// The record arrives fully built, so the mutex is held for the write and the bookkeeping alone,
// and records from different threads cannot interleave.
bool BtsnoopWriter::Append(const Bytes& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // After one failed write nothing more is appended: part of a record may be in the file, and a
    // reader would take whatever followed at the wrong offset.
    if (!m_fd || !m_error.empty()) {
        return false;
    }
    if (!WriteAll(m_fd.Get(), record)) {
        m_error = "cannot write " + m_path + ": " + std::strerror(errno);
        return false;
    }
    // Counts records written in full; the file header is not one of them.
    ++m_records;
    return true;
}

std::string BtsnoopWriter::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool BtsnoopWriter::NoReader() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_noReader;
}

uint64_t BtsnoopWriter::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

}  // namespace qzv::host
