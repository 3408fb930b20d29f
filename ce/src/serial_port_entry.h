// A port name of the device table ("COM2:") mapped to a host tty. The table
// of mappings holds the entry, and so does every port opened through it, so
// that the name stays claimed and counted while a handle is open even when
// the mapping changes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <windows.h>

namespace ce::detail::serial {

class PortEntry {
public:
    PortEntry(std::string name, std::string hostPath);

    const std::string& Name() const { return m_name; }
    std::string HostPath() const;
    void SetHostPath(std::string hostPath);

    // One handle at a time may hold the port exclusively (share mode 0);
    // false when this open conflicts with those already open.
    bool Claim(DWORD dwShareMode);
    void Release(DWORD dwShareMode);

    // Calls blocked on a port of this name right now, for tests that must
    // know a call is really waiting before they act.
    void EnterWait() { m_cWaits.fetch_add(1); }
    void LeaveWait() { m_cWaits.fetch_sub(1); }
    int Waits() const { return m_cWaits.load(); }

private:
    const std::string m_name;
    mutable std::mutex m_mutex;  // guards the path and the claims
    std::string m_hostPath;
    int m_cOpen = 0;
    bool m_fExclusive = false;
    std::atomic<int> m_cWaits{0};
};

// Counts one blocked call for the length of a scope.
class WaitScope {
public:
    explicit WaitScope(PortEntry& entry) : m_entry(entry) { m_entry.EnterWait(); }
    ~WaitScope() { m_entry.LeaveWait(); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    PortEntry& m_entry;
};

}  // namespace ce::detail::serial
