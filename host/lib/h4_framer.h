// Cuts a byte stream from host software into H4 packets. Only what a host
// sends to a controller is accepted: commands, ACL and SCO data. Any other
// type byte is reported, so the caller can drop the peer or skip the byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/lib/hci_packets.h"

namespace qzv::host {

class H4Framer {
public:
    enum class Result { kNeedMore, kPacket, kBadType };

    void Feed(const uint8_t* data, size_t size);
    // kPacket: *packet holds the next whole packet, type byte first.
    // kBadType: the next byte is not a host packet type; *badByte holds it
    // and it has been skipped.
    Result Next(Bytes* packet, uint8_t* badByte);
    void Clear() { m_buffer.clear(); }
    size_t Buffered() const { return m_buffer.size(); }

private:
    Bytes m_buffer;
};

}  // namespace qzv::host
