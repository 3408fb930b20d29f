// The H4 stream framer.
#include "host/lib/h4_framer.h"

namespace qzv::host {

void H4Framer::Feed(const uint8_t* data, size_t size)
{
    m_buffer.insert(m_buffer.end(), data, data + size);
}

H4Framer::Result H4Framer::Next(Bytes* packet, uint8_t* badByte)
{
    if (m_buffer.empty()) {
        return Result::kNeedMore;
    }
    const uint8_t type = m_buffer[0];
    if (type != kCommandPacket && type != kAclPacket && type != kScoPacket) {
        *badByte = type;
        m_buffer.erase(m_buffer.begin());
        return Result::kBadType;
    }
    const size_t header = *H4HeaderLength(type);
    if (m_buffer.size() < 1 + header) {
        return Result::kNeedMore;
    }
    // ACL data has a 16-bit length at header offset 2; commands and SCO an
    // 8-bit one, at offset 2 as well.
    size_t length = m_buffer[3];
    if (type == kAclPacket) {
        length |= static_cast<size_t>(m_buffer[4]) << 8;
    }
    const size_t total = 1 + header + length;
    if (m_buffer.size() < total) {
        return Result::kNeedMore;
    }
    packet->assign(m_buffer.begin(), m_buffer.begin() + static_cast<long>(total));
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(total));
    return Result::kPacket;
}

}  // namespace qzv::host
