// Port names mapped to host ttys: path and claims.
#include "serial_port_entry.h"

#include <utility>

namespace ce::detail::serial {

PortEntry::PortEntry(std::string name, std::string hostPath)
    : m_name(std::move(name)), m_hostPath(std::move(hostPath))
{
}

std::string PortEntry::HostPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made under the lock, so a SetHostPath on another thread cannot change the string
    // midway.
    return m_hostPath;
}

void PortEntry::SetHostPath(std::string hostPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostPath = std::move(hostPath);
}

bool PortEntry::Claim(DWORD dwShareMode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With one shared handle open, a second shared claim passes and makes the count 2, but share
    // mode 0 is refused.
    if (m_fExclusive || (dwShareMode == 0 && m_cOpen != 0)) {
        return false;
    }
    ++m_cOpen;
    m_fExclusive = dwShareMode == 0;
    return true;
}

// Needs the share mode given to Claim, once per successful claim; otherwise the count or the
// exclusive mark goes wrong.
void PortEntry::Release(DWORD dwShareMode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_cOpen;
    if (dwShareMode == 0) {
        m_fExclusive = false;
    }
}

}  // namespace ce::detail::serial
