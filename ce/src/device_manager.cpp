// The device manager: activates the devices of HKLM\Drivers\BuiltIn at boot
// and deactivates them again. A loaded driver sits behind the device table
// as a StreamDriver that calls its entry points; a gate lets deactivation
// wait for calls in progress and turns later calls away, so no thread ever
// calls into a library after it was freed.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ce/host/device_manager.h"
#include "ce/host/devices.h"
#include "ce/host/registry.h"
#include "platform_internal.h"
#include "registry_hive.h"

namespace ce {
namespace {

const std::u16string kBuiltIn = u"Drivers\\BuiltIn";
const std::u16string kActive = u"Drivers\\Active";

// The entry points the device table reaches. Init and Deinit are required,
// as on the target; a driver without one of the others fails that call.
struct EntryPoints {
    DWORD (*pfnInit)(LPCWSTR pszActiveKey, LPVOID pvBusContext) = nullptr;
    BOOL (*pfnDeinit)(DWORD dwDeviceContext) = nullptr;
    DWORD (*pfnOpen)(DWORD dwDeviceContext, DWORD dwAccess, DWORD dwShareMode) = nullptr;
    BOOL (*pfnClose)(DWORD dwOpenContext) = nullptr;
    DWORD (*pfnRead)(DWORD dwOpenContext, LPVOID pBuffer, DWORD cb) = nullptr;
    DWORD (*pfnWrite)(DWORD dwOpenContext, LPCVOID pBuffer, DWORD cb) = nullptr;
    BOOL (*pfnIOControl)(DWORD dwOpenContext, DWORD dwCode, PBYTE pIn, DWORD cbIn, PBYTE pOut,
                         DWORD cbOut, PDWORD pcbOut) = nullptr;
};

class LoadedDriver final : public StreamDriver {
public:
    LoadedDriver(const EntryPoints& entry, DWORD dwDeviceContext)
        : m_entry(entry), m_dwDeviceContext(dwDeviceContext)
    {
    }

    DWORD Open(DWORD dwAccess, DWORD dwShareMode) override
    {
        Call call(*this);
        if (!call.Admitted() || !Supported(m_entry.pfnOpen)) {
            return 0;
        }
        return m_entry.pfnOpen(m_dwDeviceContext, dwAccess, dwShareMode);
    }

    BOOL Close(DWORD dwOpenContext) override
    {
        // A handle that outlives deactivation closes without the driver.
        Call call(*this);
        return call.Admitted() && (!m_entry.pfnClose || m_entry.pfnClose(dwOpenContext));
    }

    DWORD Read(DWORD dwOpenContext, void* pBuffer, DWORD cb) override
    {
        Call call(*this);
        if (!call.Admitted() || !Supported(m_entry.pfnRead)) {
            return static_cast<DWORD>(-1);
        }
        return m_entry.pfnRead(dwOpenContext, pBuffer, cb);
    }

    DWORD Write(DWORD dwOpenContext, const void* pBuffer, DWORD cb) override
    {
        Call call(*this);
        if (!call.Admitted() || !Supported(m_entry.pfnWrite)) {
            return static_cast<DWORD>(-1);
        }
        return m_entry.pfnWrite(dwOpenContext, pBuffer, cb);
    }

    BOOL IoControl(DWORD dwOpenContext, DWORD dwCode, void* pIn, DWORD cbIn, void* pOut,
                   DWORD cbOut, DWORD* pcbReturned) override
    {
        Call call(*this);
        if (!call.Admitted() || !Supported(m_entry.pfnIOControl)) {
            return FALSE;
        }
        return m_entry.pfnIOControl(dwOpenContext, dwCode, static_cast<PBYTE>(pIn), cbIn,
                                    static_cast<PBYTE>(pOut), cbOut, pcbReturned);
    }

    // Turns every later call away and waits until those in progress have
    // returned; then Deinit may run and the library go.
    void Retire()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bRetired = true;
        m_idle.wait(lock, [this] { return m_calls == 0; });
    }

private:
    // One call into the driver: admitted unless the device was retired.
    class Call {
    public:
        explicit Call(LoadedDriver& driver) : m_driver(driver)
        {
            std::lock_guard<std::mutex> lock(driver.m_mutex);
            m_bAdmitted = !driver.m_bRetired;
            driver.m_calls += m_bAdmitted ? 1 : 0;
        }
        ~Call()
        {
            if (m_bAdmitted) {
                std::lock_guard<std::mutex> lock(m_driver.m_mutex);
                if (--m_driver.m_calls == 0) {
                    m_driver.m_idle.notify_all();
                }
            }
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        bool Admitted() const
        {
            if (!m_bAdmitted) {
                SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            }
            return m_bAdmitted;
        }

    private:
        LoadedDriver& m_driver;
        bool m_bAdmitted = false;
    };

    template <typename Fn>
    static bool Supported(Fn* pfn)
    {
        if (!pfn) {
            SetLastError(ERROR_NOT_SUPPORTED);
        }
        return pfn != nullptr;
    }

    const EntryPoints m_entry;
    const DWORD m_dwDeviceContext;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    unsigned m_calls = 0;
    bool m_bRetired = false;
};

struct ActiveDevice {
    std::string name;  // "QZV1:"
    std::u16string activeKey;
    HMODULE hModule = nullptr;
    EntryPoints entry;
    DWORD dwDeviceContext = 0;
    std::shared_ptr<LoadedDriver> driver;
};

// The devices activated by the last start, in activation order. One mutex
// serialises starts and stops; the calls of the devices take none of it.
struct Manager {
    std::mutex mutex;
    bool bStarted = false;
    unsigned nextActive = 1;
    std::vector<ActiveDevice> devices;
};

Manager& TheManager()
{
    static Manager* manager = new Manager;
    return *manager;
}

const bool g_resetRegistered = detail::RegisterResetHook([] { StopDeviceManager(); });

std::string ErrorCode(DWORD dwError)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(dwError));
    return text;
}

template <typename Fn>
void Bind(HMODULE hModule, const std::string& prefix, const char* operation, Fn** ppfn)
{
    FARPROC pfn = GetProcAddress(hModule, (prefix + "_" + operation).c_str());
    *ppfn = reinterpret_cast<Fn*>(reinterpret_cast<void*>(pfn));
}

bool IsPrefix(const std::u16string& prefix)
{
    return prefix.size() == 3 && std::all_of(prefix.begin(), prefix.end(), [](char16_t ch) {
               return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z');
           });
}

// "QZV1:" from the key's Prefix and Index; empty with the reason when they
// do not make a device name.
std::string DeviceName(const std::u16string& key, std::string* reason)
{
    std::optional<std::u16string> prefix = GetRegString(HKEY_LOCAL_MACHINE, key, u"Prefix");
    if (!prefix || !IsPrefix(*prefix)) {
        *reason = "\"Prefix\" must be three letters";
        return {};
    }
    std::optional<DWORD> index = GetRegDword(HKEY_LOCAL_MACHINE, key, u"Index");
    if (!index || *index > 9) {
        *reason = "\"Index\" must be a dword from 0 to 9";
        return {};
    }
    return ToUtf8(detail::FoldName(*prefix)) + std::to_string(*index) + ":";
}

// GIO1: is the platform's own GPIO driver, present from the start.
std::string CheckBuiltInGpio(const std::u16string& key)
{
    std::string reason;
    std::string name = DeviceName(key, &reason);
    if (name.empty()) {
        return reason;
    }
    if (name != "GIO1:" || !IsDeviceRegistered(name)) {
        return "gpio.dll provides GIO1: only, not " + name;
    }
    return {};
}

// Loads the key's library, calls its Init and registers the device; empty
// when done, else why not (and nothing stays loaded).
std::string LoadDevice(Manager& manager, const std::u16string& key, const std::u16string& dll)
{
    std::string reason;
    const std::string name = DeviceName(key, &reason);
    if (name.empty()) {
        return reason;
    }
    if (IsDeviceRegistered(name)) {
        return name + " is taken";
    }
    HMODULE hModule = LoadLibraryW(dll.c_str());
    if (!hModule) {
        return "cannot load " + ToUtf8(dll) + " (" + ErrorCode(GetLastError()) + ")";
    }
    // The symbols carry the prefix as the key spells it.
    const std::string prefix = ToUtf8(*GetRegString(HKEY_LOCAL_MACHINE, key, u"Prefix"));
    ActiveDevice device;
    device.name = name;
    device.hModule = hModule;
    Bind(hModule, prefix, "Init", &device.entry.pfnInit);
    Bind(hModule, prefix, "Deinit", &device.entry.pfnDeinit);
    Bind(hModule, prefix, "Open", &device.entry.pfnOpen);
    Bind(hModule, prefix, "Close", &device.entry.pfnClose);
    Bind(hModule, prefix, "Read", &device.entry.pfnRead);
    Bind(hModule, prefix, "Write", &device.entry.pfnWrite);
    Bind(hModule, prefix, "IOControl", &device.entry.pfnIOControl);
    if (!device.entry.pfnInit || !device.entry.pfnDeinit) {
        FreeLibrary(hModule);
        return ToUtf8(dll) + " lacks " + prefix + "_Init or " + prefix + "_Deinit";
    }

    char number[8];
    std::snprintf(number, sizeof number, "%02u", manager.nextActive++);
    device.activeKey = kActive + u"\\" + ToUtf16(number);
    SetRegString(HKEY_LOCAL_MACHINE, device.activeKey, u"Key", key);
    SetRegString(HKEY_LOCAL_MACHINE, device.activeKey, u"Name", ToUtf16(name));

    SetLastError(ERROR_SUCCESS);
    device.dwDeviceContext = device.entry.pfnInit(device.activeKey.c_str(), nullptr);
    if (device.dwDeviceContext == 0) {
        reason = prefix + "_Init failed (" + ErrorCode(GetLastError()) + ")";
        DeleteRegKey(HKEY_LOCAL_MACHINE, device.activeKey);
        FreeLibrary(hModule);
        return reason;
    }
    device.driver = std::make_shared<LoadedDriver>(device.entry, device.dwDeviceContext);
    if (!RegisterDevice(name, device.driver)) {
        device.entry.pfnDeinit(device.dwDeviceContext);
        DeleteRegKey(HKEY_LOCAL_MACHINE, device.activeKey);
        FreeLibrary(hModule);
        return "cannot register " + name;
    }
    manager.devices.push_back(std::move(device));
    return {};
}

std::string ActivateKey(Manager& manager, const std::u16string& key)
{
    std::optional<std::u16string> dll = GetRegString(HKEY_LOCAL_MACHINE, key, u"Dll");
    if (!dll || dll->empty()) {
        return "\"Dll\" must name a library";
    }
    const std::u16string folded = detail::FoldName(*dll);
    if (folded == u"SERIAL.DLL") {
        return {};  // mapped with the other serial ports before the walk
    }
    if (folded == u"GPIO.DLL") {
        return CheckBuiltInGpio(key);
    }
    return LoadDevice(manager, key, *dll);
}

struct OrderedKey {
    uint64_t order;  // keys without "Order" come after every key with one
    std::u16string key;
};

// The keys in activation order; keys whose "Order" is not a dword are left
// out with a reason.
std::vector<OrderedKey> KeysInOrder(std::string* reasons)
{
    std::vector<OrderedKey> keys;
    for (const std::u16string& name : EnumSubKeys(HKEY_LOCAL_MACHINE, kBuiltIn)) {
        const std::u16string key = kBuiltIn + u"\\" + name;
        uint64_t order = uint64_t{1} << 32;
        if (GetRegValue(HKEY_LOCAL_MACHINE, key, u"Order")) {
            std::optional<DWORD> value = GetRegDword(HKEY_LOCAL_MACHINE, key, u"Order");
            if (!value) {
                *reasons += (reasons->empty() ? "" : "; ") + ToUtf8(key) +
                            ": \"Order\" must be a dword";
                continue;
            }
            order = *value;
        }
        keys.push_back({order, key});
    }
    // Stable: equal orders keep the hive's (case-insensitive name) order.
    std::stable_sort(keys.begin(), keys.end(), [](const OrderedKey& a, const OrderedKey& b) {
        return a.order < b.order;
    });
    return keys;
}

}  // namespace

bool StartDeviceManager(std::string* error)
{
    Manager& manager = TheManager();
    std::lock_guard<std::mutex> lock(manager.mutex);
    std::string reasons;
    if (manager.bStarted) {
        reasons = "the device manager is already running";
    } else {
        manager.bStarted = true;
        // The serial driver is part of the platform: its ports only need
        // their host paths, which no other device's Init depends on.
        ActivateSerialPorts(&reasons);
        for (const OrderedKey& entry : KeysInOrder(&reasons)) {
            std::string reason = ActivateKey(manager, entry.key);
            if (!reason.empty()) {
                reasons += (reasons.empty() ? "" : "; ") + ToUtf8(entry.key) + ": " + reason;
            }
        }
    }
    if (error) {
        *error = reasons;
    }
    return reasons.empty();
}

void StopDeviceManager()
{
    Manager& manager = TheManager();
    std::lock_guard<std::mutex> lock(manager.mutex);
    for (auto it = manager.devices.rbegin(); it != manager.devices.rend(); ++it) {
        UnregisterDevice(it->name);  // no new opens
        it->driver->Retire();        // no calls in progress, none to come
        it->entry.pfnDeinit(it->dwDeviceContext);
        FreeLibrary(it->hModule);
        DeleteRegKey(HKEY_LOCAL_MACHINE, it->activeKey);
    }
    manager.devices.clear();
    manager.nextActive = 1;
    manager.bStarted = false;
}

}  // namespace ce
