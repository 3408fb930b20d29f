// A btsnoop capture file (version 1; datalink 1002: HCI UART, H4, or
// 2001: the monitor format of btmon/monitor.h), as the usual tools (btmon
// -r, tshark -r, Wireshark) read it. All numbers are big-endian.
//   file header, 16 bytes: "btsnoop\0", version 1, datalink
//   each record, 24 bytes then the data:
//     original length, included length (equal: nothing is cut),
//     flags (H4: bit 0 received, controller to host; bit 1 command or
//       event. Monitor: controller index << 16 | opcode, see monitor.h),
//     cumulative drops (0),
//     time stamp: microseconds since midnight, 1 January of the year 0
//   data: H4: the packet, packet-type byte first; monitor: see monitor.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/lib/hci_packets.h"
#include "sim/unique_fd.h"

namespace qzv::host {

// Microseconds between 0 AD and 1970-01-01, as btsnoop counts them.
constexpr uint64_t kBtsnoopEpochDelta = 0x00DCDDB30F2F8000ull;
constexpr uint32_t kDatalinkH4 = 1002;
constexpr uint32_t kDatalinkMonitor = 2001;

// The 24-byte record header and the data, as one buffer.
Bytes BtsnoopRecord(Direction direction, const Bytes& packet, uint64_t usecSince1970);
Bytes BtsnoopRecord(uint32_t flags, const Bytes& data, uint64_t usecSince1970);
Bytes BtsnoopFileHeader(uint32_t datalink = kDatalinkH4);

class BtsnoopWriter {
public:
    // Creates (or truncates) the file and writes the header; false with
    // the reason when it cannot. A FIFO that no process reads yet is not
    // waited for: the open fails and NoReader() says so, so that the
    // caller can wait in its own way and try again.
    bool Open(const std::string& path, std::string* error);
    bool Open(const std::string& path, uint32_t datalink, std::string* error);
    // One write() per record, so a reader sees whole records while the
    // capture runs. Threads may write at once. False once a write failed
    // (the reason stays in Error()).
    bool Write(Direction direction, const Bytes& packet);
    bool Write(Direction direction, const Bytes& packet, std::chrono::system_clock::time_point at);
    // A record with its flags word as given (the monitor format).
    bool WriteRecord(uint32_t flags, const Bytes& data, std::chrono::system_clock::time_point at);
    std::string Error() const;
    bool NoReader() const;
    uint64_t Records() const;
    const std::string& Path() const { return m_path; }

private:
    bool Append(const Bytes& record);

    mutable std::mutex m_mutex;
    sim::UniqueFd m_fd;
    std::string m_path;
    std::string m_error;
    uint64_t m_records = 0;
    bool m_noReader = false;
};

}  // namespace qzv::host
