// The device table: stream device names ("COM2:") and how to open them.
// Built-in drivers register openers; host-registered devices (StreamDriver)
// are marked so that a platform reset removes them.
#include <map>
#include <mutex>

#include "platform_internal.h"

namespace ce::detail {
namespace {

// Maps stream device names to opener functions in one process-wide table guarded by a mutex. The
// functions that take a name first turn it into an upper-case key through DeviceKey, so "com2:"
// and "COM2:" reach the same entry and a malformed name fails before the table is touched.
// OpenDevice copies the opener out under the lock and calls it afterwards. The hostRegistered flag
// decides which entries a platform reset drops.
struct DeviceEntry {
    DeviceOpener opener;
    bool hostRegistered;
};

class DeviceTable {
public:
    bool Add(const std::string& key, DeviceOpener opener, bool hostRegistered)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // emplace leaves an existing entry alone and reports false, so a second registration of a
        // name is refused, not swapped in.
        return m_devices.emplace(key, DeviceEntry{std::move(opener), hostRegistered}).second;
    }

    bool Remove(const std::string& key, bool hostRegisteredOnly)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(key);
        // With hostRegisteredOnly set, a built-in device is reported like a missing one and stays
        // in the table.
        if (it == m_devices.end() || (hostRegisteredOnly && !it->second.hostRegistered)) {
            return false;
        }
        m_devices.erase(it);
        return true;
    }

    bool Find(const std::string& key, DeviceOpener* pOpener)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(key);
        if (it == m_devices.end()) {
            return false;
        }
        // DeviceExists passes null to test for presence only. Otherwise the caller gets a copy,
        // which stays callable after the entry is erased.
        if (pOpener) {
            *pOpener = it->second.opener;
        }
        return true;
    }

    void RemoveHostRegistered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_devices.begin(); it != m_devices.end();) {
            // erase yields the next valid iterator; advancing the erased one would be undefined.
            it = it->second.hostRegistered ? m_devices.erase(it) : std::next(it);
        }
    }

private:
    std::mutex m_mutex;
    std::map<std::string, DeviceEntry> m_devices;
};

DeviceTable& Table()
{
    // Created on first use and not destroyed, so static initialisers and destructors elsewhere can
    // still reach it.
    static DeviceTable* table = new DeviceTable;
    return *table;
}

const bool g_resetRegistered = RegisterResetHook([] { Table().RemoveHostRegistered(); });

bool IsAsciiLetter(char16_t ch)
{
    return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z');
}

// "com2:" -> "COM2:"; empty when the name is not of the form XXXn:.
std::string DeviceKey(const std::u16string& name)
{
    if (!IsDeviceName(name)) {
        return {};
    }
    std::string key;
    for (char16_t ch : name) {
        // For 'o' this gives 'o' - 'a' + 'A' = 'O'. The cast loses nothing because IsDeviceName
        // admitted ASCII only.
        key += static_cast<char>(ch >= u'a' && ch <= u'z' ? ch - u'a' + u'A' : ch);
    }
    return key;
}

std::string DeviceKey(const std::string& name)
{
    // Bytes are widened one by one; a byte outside ASCII becomes no letter, digit or colon, so
    // IsDeviceName rejects it.
    return DeviceKey(std::u16string(name.begin(), name.end()));
}

}  // namespace

bool IsDeviceName(const std::u16string& name)
{
    // The length test comes first and guards the indexing. "COM10:" has six characters and is
    // refused.
    return name.size() == 5 && IsAsciiLetter(name[0]) && IsAsciiLetter(name[1]) &&
           IsAsciiLetter(name[2]) && name[3] >= u'0' && name[3] <= u'9' && name[4] == u':';
}

bool AddDevice(const std::string& name, DeviceOpener opener, bool hostRegistered)
{
    std::string key = DeviceKey(name);
    return !key.empty() && opener && Table().Add(key, std::move(opener), hostRegistered);
}

bool RemoveDevice(const std::string& name, bool hostRegisteredOnly)
{
    std::string key = DeviceKey(name);
    return !key.empty() && Table().Remove(key, hostRegisteredOnly);
}

bool DeviceExists(const std::string& name)
{
    std::string key = DeviceKey(name);
    return !key.empty() && Table().Find(key, nullptr);
}

bool RegisterDeviceOpener(const std::string& name, DeviceOpener opener)
{
    return AddDevice(name, std::move(opener), false);
}

bool UnregisterDeviceOpener(const std::string& name)
{
    return RemoveDevice(name, false);
}

std::shared_ptr<FileObject> OpenDevice(const std::string& name, DWORD dwAccess,
                                       DWORD dwShareMode)
{
    std::string key = DeviceKey(name);
    DeviceOpener opener;
    if (key.empty() || !Table().Find(key, &opener)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return nullptr;
    }
    // Outside the table's lock: an opener may take its time or use the table.
    SetLastError(ERROR_SUCCESS);
    auto file = opener(dwAccess, dwShareMode);
    // The last error was cleared before the call, so a code found here came from the opener and is
    // kept.
    if (!file && GetLastError() == ERROR_SUCCESS) {
        SetLastError(ERROR_GEN_FAILURE);  // an opener that failed without saying why
    }
    return file;
}

}  // namespace ce::detail
