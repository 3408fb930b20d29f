// The H4 stream framer.
#include "host/lib/h4_framer.h"

#include "sim/h4.h"

namespace qzv::host {

// Collects stream chunks of any size in m_buffer and cuts packets off its front. One Feed may
// complete several packets, so Next has to be called until it returns kNeedMore.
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
    const sim::H4Layout& layout = *sim::FindH4Layout(type);
    if (m_buffer.size() < 1u + layout.headerLength) {
        return Result::kNeedMore;
    }
    const uint8_t* pLength = &m_buffer[1 + layout.lengthOffset];
    const size_t length = layout.lengthWidth == 2 ? sim::Le16(pLength) : *pLength;
    // The type byte comes on top of header and payload: a Reset, 01 03 0C 00, gives 1 + 3 + 0 = 4.
    const size_t total = 1u + layout.headerLength + length;
    // Nothing is consumed yet, so the next call starts again at the same type byte.
    if (m_buffer.size() < total) {
        return Result::kNeedMore;
    }
    packet->assign(m_buffer.begin(), m_buffer.begin() + static_cast<long>(total));
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(total));
    return Result::kPacket;
}

}  // namespace qzv::host
