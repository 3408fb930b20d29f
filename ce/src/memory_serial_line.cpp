// The in-memory serial port's lines and their registration as devices.
#include <map>

#include "memory_serial_port.h"
#include "platform_internal.h"
#include "serial_line.h"

namespace ce {
namespace {

using detail::memserial::Line;
using detail::memserial::Port;

// Keeps the in-memory serial lines by name, makes each one openable as a device, and gives the
// host side its view of a line. Registering checks and upper-cases the name, then adds the line
// here together with an opener that creates a Port on it; unregistering or a reset takes both
// away. The Line methods further down work under the same mutex as the ports, so bytes fed here
// reach a blocked read and bytes a port wrote can be collected.
class LineTable {
public:
    static LineTable& Instance()
    {
        static LineTable table;
        return table;
    }

    std::shared_ptr<Line> Add(const std::string& name)
    {
        auto line = std::make_shared<Line>(name, detail::serial::DefaultDcb());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lines.count(name) != 0) {
            return nullptr;
        }
        const bool fRegistered = detail::RegisterDeviceOpener(
            name, [line](DWORD dwAccess, DWORD dwShareMode) -> std::shared_ptr<detail::FileObject> {
                return Port::Open(line, dwAccess, dwShareMode);
            });
        // The entry is made only once the device table took the name, so Remove and Clear never
        // unregister an opener that was not added here.
        if (!fRegistered) {
            return nullptr;
        }
        m_lines.emplace(name, line);
        return line;
    }

    bool Remove(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The erase comes first: an unknown name returns false without touching the device table.
        // Ports still open keep the line alive through their own pointer.
        return m_lines.erase(name) != 0 && detail::UnregisterDeviceOpener(name);
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_lines) {
            detail::UnregisterDeviceOpener(entry.first);
        }
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Line>> m_lines;
};

const bool g_resetRegistered = detail::RegisterResetHook([] { LineTable::Instance().Clear(); });

std::string UpperName(const std::string& name)
{
    std::string upper = name;
    for (char& ch : upper) {
        ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return upper;
}

}  // namespace

std::shared_ptr<MemorySerialLine> RegisterMemorySerialPort(const std::string& portName)
{
    if (!detail::IsDeviceName(std::u16string(portName.begin(), portName.end()))) {
        return nullptr;
    }
    return LineTable::Instance().Add(UpperName(portName));
}

bool UnregisterMemorySerialPort(const std::string& portName)
{
    return LineTable::Instance().Remove(UpperName(portName));
}

}  // namespace ce

namespace ce::detail::memserial {

void Line::Feed(const uint8_t* pb, size_t cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rx.Append(pb, cb);
    // Notified after the append and under the same lock, so a woken waiter finds the bytes. An
    // empty feed counts as a wake-up too.
    NotifyLocked();
}

size_t Line::Unread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rx.Size();
}

std::vector<uint8_t> Line::TakeWritten()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> written;
    // The swap leaves m_written empty, so each byte is handed out once.
    written.swap(m_written);
    return written;
}

void Line::OnWrite(std::function<void(const uint8_t* pb, size_t cb)> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onWrite = std::move(handler);
}

int Line::WaitsInProgress() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cWaits;
}

bool Line::WaitsForInput() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cInputWaits != 0;
}

int Line::OpenHandles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cOpen;
}

DCB Line::State() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dcb;
}

}  // namespace ce::detail::memserial
