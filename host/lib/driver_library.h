// The driver library as the stack loads it: LoadLibraryW through the
// platform loader, then GetProcAddressW for each HCI_* entry point. The
// entry points are reached only through these pointers, never linked.
#pragma once

#include <memory>
#include <string>

#include "hci/hci_transport.h"

namespace qzv::host {

struct HciEntryPoints {
    int (*pfnOpenConnection)(void) = nullptr;
    void (*pfnCloseConnection)(void) = nullptr;
    int (*pfnWritePacket)(DWORD, PACKET_BUFFER*) = nullptr;
    int (*pfnReadPacket)(DWORD*, PACKET_BUFFER*) = nullptr;
    int (*pfnReadHciParameters)(TRANSPORT_PARAMETERS*) = nullptr;
    int (*pfnSetCallback)(PFN_HCI_CALLBACK) = nullptr;
    int (*pfnStartHardware)(void) = nullptr;
    int (*pfnStopHardware)(void) = nullptr;
};

class DriverLibrary {
public:
    // Loads the library by its platform name ("qzvhci.dll"; the loader's
    // directory is ce::SetLibraryDirectory's). nullptr with the reason when
    // it is missing or lacks an entry point.
    static std::unique_ptr<DriverLibrary> Load(const std::string& name, std::string* error);
    ~DriverLibrary();  // FreeLibrary, unless KeepLoaded was called
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    const HciEntryPoints& Entry() const { return m_entry; }
    // Leaves the library loaded until the process ends: the driver's scan
    // timer threads run detached inside it for up to a minute after the
    // last close, and must not wake in unmapped code.
    void KeepLoaded() { m_fKeepLoaded = true; }

private:
    DriverLibrary(HMODULE hModule, const HciEntryPoints& entry) : m_hModule(hModule), m_entry(entry) {}

    HMODULE m_hModule;
    HciEntryPoints m_entry;
    bool m_fKeepLoaded = false;
};

}  // namespace qzv::host
