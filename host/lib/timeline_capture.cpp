// The capture of everything.
#include "host/lib/timeline_capture.h"

#include <algorithm>

#include "host/lib/console.h"
#include "host/lib/monitor.h"

namespace qzv::host {

// Both indexes are primary controllers: the wire on the UART, the stack's
// side on a virtual bus (the entry points).
bool TimelineCapture::Open(const std::string& path, const std::string& portName, std::string* error)
{
    if (!m_writer.Open(path, kDatalinkMonitor, error)) {
        return false;
    }
    std::string name = portName;
    if (!name.empty() && name.back() == ':') {
        name.pop_back();
    }
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
    }
    Record(kTimelineWireIndex, kMonNewIndex, MonitorNewIndex(kMonBusUart, BdAddr{}, name), now);
    Record(kTimelineStackIndex, kMonNewIndex, MonitorNewIndex(kMonBusVirtual, BdAddr{}, "stack"), now);
    return true;
}

void TimelineCapture::Record(uint16_t index, uint16_t opcode, const Bytes& data,
                             std::chrono::system_clock::time_point at)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        return;
    }
    m_last = std::max(m_last, at);
    if (!m_writer.WriteRecord(MonitorFlags(index, opcode), data, m_last) && !m_errorShown) {
        m_errorShown = true;
        PrintError("combined capture stopped: " + m_writer.Error());
    }
}

void TimelineCapture::StackPacket(bool sent, const Bytes& packet, std::chrono::system_clock::time_point at)
{
    if (packet.empty()) {
        return;
    }
    // The stack passes nothing that has no record its way (its sends are
    // checked before the driver sees them).
    if (const std::optional<uint16_t> opcode = MonitorPacketOpcode(packet[0], sent)) {
        Record(kTimelineStackIndex, *opcode, Bytes(packet.begin() + 1, packet.end()), at);
    }
}

std::string TimelineCapture::Path() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open ? m_writer.Path() : std::string();
}

}  // namespace qzv::host
