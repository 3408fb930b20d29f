// The table of mapped serial ports: one device opener per name.
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "ce/host/serial.h"
#include "platform_internal.h"
#include "serial_port.h"
#include "serial_port_entry.h"
#include "serial_sys.h"

namespace ce {
namespace {

using detail::serial::PortEntry;
using detail::serial::SerialPort;

// Maps port names to shared PortEntry objects and registers a device opener for each, so that
// opening the name makes a SerialPort on its entry. The public functions pass names through
// DeviceName first, which makes lookups ignore case. The mutex guards the map, and a platform
// reset or ClearSerialPorts removes the openers along with the entries. The test functions at the
// end read an entry's waits and the driver's system call counters.
class PortTable {
public:
    static PortTable& Instance()
    {
        static PortTable table;
        return table;
    }

    bool Map(const std::string& name, const std::string& hostPath);
    std::shared_ptr<PortEntry> Find(const std::string& name);
    void Clear();

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<PortEntry>> m_entries;
};

// "com2:" -> "COM2:"; empty when the name is no device name.
std::string DeviceName(const std::string& name)
{
    if (!detail::IsDeviceName(std::u16string(name.begin(), name.end()))) {
        return {};
    }
    std::string upper = name;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return upper;
}

// Expects a name already in upper case, as DeviceName returns it; the map itself compares exactly.
bool PortTable::Map(const std::string& name, const std::string& hostPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    if (found != m_entries.end()) {
        // The opener registered earlier holds this same entry, so a new path needs no second
        // registration.
        found->second->SetHostPath(hostPath);
        return true;
    }
    auto entry = std::make_shared<PortEntry>(name, hostPath);
    // The lambda keeps its own reference, so the entry lives as long as the opener does, whatever
    // happens to the map.
    const bool fRegistered = detail::RegisterDeviceOpener(
        name, [entry](DWORD dwAccess, DWORD dwShareMode) -> std::shared_ptr<detail::FileObject> {
            return SerialPort::Open(entry, dwAccess, dwShareMode);
        });
    // A refused registration leaves nothing in the table, so a later call with the same name tries
    // again.
    if (fRegistered) {
        m_entries.emplace(name, std::move(entry));
    }
    return fRegistered;
}

// Hands out a reference of its own, so the caller can use the entry after the lock is gone, even
// if Clear runs meanwhile.
std::shared_ptr<PortEntry> PortTable::Find(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    return found == m_entries.end() ? nullptr : found->second;
}

void PortTable::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [name, entry] : m_entries) {
        detail::UnregisterDeviceOpener(name);
    }
    m_entries.clear();
}

// A reset of the platform forgets every mapping.
const bool g_resetRegistered = detail::RegisterResetHook([] { PortTable::Instance().Clear(); });

}  // namespace

bool SetSerialPortPath(const std::string& portName, const std::string& hostPath)
{
    const std::string name = DeviceName(portName);
    // An empty host path is refused rather than taken as a request to unmap the port.
    return !name.empty() && !hostPath.empty() && PortTable::Instance().Map(name, hostPath);
}

std::string SerialPortPath(const std::string& portName)
{
    auto entry = PortTable::Instance().Find(DeviceName(portName));
    return entry ? entry->HostPath() : std::string();
}

void ClearSerialPorts()
{
    PortTable::Instance().Clear();
}

}  // namespace ce

namespace ce::test {

int SerialWaitsInProgress(const std::string& portName)
{
    auto entry = PortTable::Instance().Find(DeviceName(portName));
    return entry ? entry->Waits() : 0;
}

uint64_t SerialSyscallCount(const std::string& name)
{
    using detail::serial::SysCall;
    static const std::pair<const char*, SysCall> kNames[] = {
        {"sys.open", SysCall::Open},   {"sys.read", SysCall::Read}, {"sys.write", SysCall::Write},
        {"sys.poll", SysCall::Poll},   {"sys.ioctl", SysCall::Ioctl},
        {"sys.eventfd", SysCall::Eventfd},
    };
    for (const auto& [pszName, call] : kNames) {
        if (name == pszName) {
            return detail::serial::SysCallCount(call);
        }
    }
    // An unknown name gives 0, the same as a call that was never made, so a misspelt name goes
    // unnoticed.
    return 0;
}

}  // namespace ce::test
