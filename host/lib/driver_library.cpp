// Loading the driver library through the platform loader.
#include "host/lib/driver_library.h"

#include <cstdio>

#include "ce/host/devices.h"
#include "ce/host/loader.h"

namespace qzv::host {
namespace {

// The numeric code is part of every text, so errors without wording of their own can still be told
// apart.
std::string ErrorText(DWORD dwError)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", dwError);
    switch (dwError) {
    case ERROR_MOD_NOT_FOUND: return std::string("not found (") + text + ")";
    case ERROR_DLL_INIT_FAILED: return std::string("its DllMain failed (") + text + ")";
    default: return std::string("error ") + text;
    }
}

// A missing name is added to the list instead of ending the search, so Load can report all of them
// at once, as in "HCI_ReadPacket, HCI_StopHardware".
template <typename Fn>
bool Bind(HMODULE hModule, const char* name, Fn* pfn, std::string* missing)
{
    // FARPROC is the loader's generic type; go through void* so the
    // conversion to the entry point's real type is explicit.
    FARPROC pfnAny = GetProcAddressW(hModule, ce::ToUtf16(name).c_str());
    *pfn = reinterpret_cast<Fn>(reinterpret_cast<void*>(pfnAny));
    if (!*pfn) {
        *missing += (missing->empty() ? "" : ", ") + std::string(name);
    }
    return *pfn != nullptr;
}

}  // namespace

// Returns either a library with all eight entry points bound or nullptr with *error set, so users
// of Entry() need not test the pointers.
std::unique_ptr<DriverLibrary> DriverLibrary::Load(const std::string& name, std::string* error)
{
    HMODULE hModule = LoadLibraryW(ce::ToUtf16(name).c_str());
    if (!hModule) {
        *error = "cannot load the driver library " + name + " from " + ce::LibraryDirectory() +
                 ": " + ErrorText(GetLastError());
        return nullptr;
    }
    HciEntryPoints entry;
    std::string missing;
    Bind(hModule, "HCI_OpenConnection", &entry.pfnOpenConnection, &missing);
    Bind(hModule, "HCI_CloseConnection", &entry.pfnCloseConnection, &missing);
    Bind(hModule, "HCI_WritePacket", &entry.pfnWritePacket, &missing);
    Bind(hModule, "HCI_ReadPacket", &entry.pfnReadPacket, &missing);
    Bind(hModule, "HCI_ReadHciParameters", &entry.pfnReadHciParameters, &missing);
    Bind(hModule, "HCI_SetCallback", &entry.pfnSetCallback, &missing);
    Bind(hModule, "HCI_StartHardware", &entry.pfnStartHardware, &missing);
    Bind(hModule, "HCI_StopHardware", &entry.pfnStopHardware, &missing);
    if (!missing.empty()) {
        // No DriverLibrary owns the module yet, so its destructor cannot release it on this path.
        FreeLibrary(hModule);
        *error = "the driver library " + name + " lacks " + missing;
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<DriverLibrary>(new DriverLibrary(hModule, entry));
}

DriverLibrary::~DriverLibrary()
{
    // Once the library is freed, the pointers from Entry() lead nowhere, so no copy of them may
    // outlive this object unless KeepLoaded was called.
    if (!m_fKeepLoaded) {
        FreeLibrary(m_hModule);
    }
}

}  // namespace qzv::host
