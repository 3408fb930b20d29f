// One capture of everything, for one `btmon -r`: a btsnoop file of the
// monitor format (datalink 2001) with two controller indexes,
//   0 "COM2": the wire (what the wire capture records, the driver's debug
//     lines among its notes),
//   1 "stack": the stack's side (what the stack's capture records, at the
//     HCI_* entry points),
// and the system notes of neither, on one clock and in one order.
// Records come from several threads, each stamped when it happened; one
// that arrives after a later-stamped record takes that record's time, so
// the file stays in time order as the readers expect (the stack's send,
// for one, is recorded once the driver has taken it, when the wire has
// already carried it).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/lib/btsnoop.h"

namespace qzv::host {

constexpr uint16_t kTimelineWireIndex = 0;
constexpr uint16_t kTimelineStackIndex = 1;

class TimelineCapture {
public:
    // Creates the file and announces both indexes (the wire's named after
    // its port, "COM2:" as "COM2"); false with the reason. NoReader(): a
    // FIFO that nobody reads yet (try again later).
    bool Open(const std::string& path, const std::string& portName, std::string* error);
    bool NoReader() const { return m_writer.NoReader(); }

    // Threads may call at once. The first failed write stops the capture
    // with one message on stderr.
    void Record(uint16_t index, uint16_t opcode, const Bytes& data,
                std::chrono::system_clock::time_point at);
    // One H4 packet of the stack's side (sent: to the controller).
    void StackPacket(bool sent, const Bytes& packet, std::chrono::system_clock::time_point at);

    // Empty when no file is open.
    std::string Path() const;
    // Empty while the capture is sound.
    std::string Error() const { return m_writer.Error(); }

private:
    mutable std::mutex m_mutex;  // guards what follows
    std::chrono::system_clock::time_point m_last{};
    bool m_open = false;
    bool m_errorShown = false;
    BtsnoopWriter m_writer;
};

}  // namespace qzv::host
