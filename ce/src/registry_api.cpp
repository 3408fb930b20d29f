// The registry calls of the platform API. Key handles are handle-table
// objects holding their key node, so a stale or foreign handle fails with
// ERROR_INVALID_HANDLE and a key deleted under an open handle fails with
// ERROR_KEY_DELETED instead of reaching another key.
#include <cstring>

#include "object.h"
#include "platform_internal.h"
#include "registry_hive.h"

namespace ce::detail {

namespace {

class RegKeyObject : public KernelObject {
public:
    RegKeyObject(RegKeyPtr node, std::string pathText)
        : m_node(std::move(node)), m_pathText(std::move(pathText))
    {
    }
    const RegKeyPtr& Node() const { return m_node; }
    const std::string& PathText() const { return m_pathText; }
    std::string Describe() const override { return m_pathText; }

private:
    RegKeyPtr m_node;
    std::string m_pathText;
};

const char* RootText(HKEY hKey)
{
    if (hKey == HKEY_LOCAL_MACHINE) {
        return "HKEY_LOCAL_MACHINE";
    }
    if (hKey == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    if (hKey == HKEY_CLASSES_ROOT) {
        return "HKEY_CLASSES_ROOT";
    }
    return nullptr;
}

// The node behind a predefined root or an open key handle, and its path
// for the journal; null for anything else.
RegKeyPtr NodeOf(HKEY hKey, std::string* pPathText = nullptr)
{
    if (const char* root = RootText(hKey)) {
        if (pPathText) {
            *pPathText = root;
        }
        return Hive().Root(hKey);
    }
    auto key = LookupHandleAs<RegKeyObject>(hKey);
    if (!key) {
        return nullptr;
    }
    if (pPathText) {
        *pPathText = key->PathText();
    }
    return key->Node();
}

HKEY InsertKey(RegKeyPtr node, std::string pathText)
{
    return static_cast<HKEY>(
        InsertHandle(std::make_shared<RegKeyObject>(std::move(node), std::move(pathText))));
}

// Journal: "<key> <result> <new handle>" and the like, so tests can see
// that every key a caller opened it also closed.
void JournalOpen(const char* op, const std::string& pathText, LONG lResult, HKEY hKey)
{
    if (JournalOn()) {
        JournalRecord(op, pathText + " " + std::to_string(lResult) +
                              (hKey != nullptr ? " " + HandleText(hKey) : std::string()));
    }
}

}  // namespace

}  // namespace ce::detail

using namespace ce::detail;

namespace {

LONG OpenKey(HKEY hKey, std::u16string_view subKey, std::string* pPathText, HKEY* phResult)
{
    RegKeyPtr base = NodeOf(hKey, pPathText);
    if (!base) {
        return ERROR_INVALID_HANDLE;
    }
    if (!subKey.empty()) {
        *pPathText += "\\" + NarrowName(subKey);
    }
    if (!IsKeyPath(subKey)) {
        return ERROR_BAD_PATHNAME;
    }
    RegLookup lookup = RegLookup::Missing;
    RegKeyPtr key = Hive().FindKey(base, subKey, &lookup);
    if (!key) {
        return lookup == RegLookup::KeyDeleted ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    *phResult = InsertKey(std::move(key), *pPathText);
    return *phResult != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// The key named by the "Key" value of an active device key; null when
// there is none.
HKEY OpenActiveDeviceKey(std::u16string_view activeKey)
{
    if (activeKey.empty() || !IsKeyPath(activeKey)) {
        return nullptr;
    }
    RegKeyPtr root = Hive().Root(HKEY_LOCAL_MACHINE);
    RegKeyPtr active = Hive().FindKey(root, activeKey);
    RegValueData keyValue;
    if (!active || Hive().QueryValue(active, u"Key", &keyValue) != RegLookup::Found ||
        keyValue.dwType != REG_SZ) {
        return nullptr;
    }
    std::u16string deviceKeyPath = ValueText(keyValue.data);
    if (deviceKeyPath.empty() || !IsKeyPath(deviceKeyPath)) {
        return nullptr;
    }
    RegKeyPtr key = Hive().FindKey(root, std::u16string_view(deviceKeyPath));
    if (!key) {
        return nullptr;
    }
    return InsertKey(std::move(key), "HKEY_LOCAL_MACHINE\\" + NarrowName(deviceKeyPath));
}

}  // namespace

extern "C" LONG RegOpenKeyExW(HKEY hKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
                              PHKEY phkResult)
{
    (void)dwOptions;
    (void)samDesired;
    if (phkResult != nullptr) {
        *phkResult = nullptr;
    }
    const std::u16string_view subKey = pszSubKey != nullptr ? pszSubKey : u"";
    std::string pathText;  // the key's, or the argument's when nothing was opened
    DWORD dwFault = 0;
    LONG lResult = ERROR_INVALID_PARAMETER;
    HKEY hResult = nullptr;
    if (InjectedFault("RegOpenKeyExW", &dwFault)) {
        lResult = static_cast<LONG>(dwFault);
        pathText = NarrowName(subKey);
    } else if (phkResult != nullptr) {
        lResult = OpenKey(hKey, subKey, &pathText, &hResult);
        *phkResult = hResult;
    } else {
        pathText = NarrowName(subKey);
    }
    JournalOpen("RegOpenKeyExW", pathText, lResult, hResult);
    return lResult;
}

namespace {

LONG QueryValue(HKEY hKey, LPCWSTR pszValueName, LPDWORD pReserved, LPDWORD pdwType,
                LPBYTE pData, LPDWORD pcbData)
{
    if (pReserved != nullptr || (pData != nullptr && pcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    RegKeyPtr key = NodeOf(hKey);
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    DWORD dwType = REG_NONE;
    DWORD cbValue = 0;
    // Copied straight into the caller's buffer when it holds the value.
    switch (Hive().ReadValue(key, pszValueName != nullptr ? pszValueName : u"", &dwType,
                             &cbValue, pData, pData != nullptr ? *pcbData : 0)) {
    case RegLookup::Missing:
        return ERROR_FILE_NOT_FOUND;
    case RegLookup::KeyDeleted:
        return ERROR_KEY_DELETED;
    case RegLookup::Found:
        break;
    }
    if (pdwType != nullptr) {
        *pdwType = dwType;
    }
    if (pData != nullptr && *pcbData < cbValue) {
        *pcbData = cbValue;
        return ERROR_MORE_DATA;
    }
    if (pcbData != nullptr) {
        *pcbData = cbValue;
    }
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" LONG RegQueryValueExW(HKEY hKey, LPCWSTR pszValueName, LPDWORD pReserved,
                                 LPDWORD pdwType, LPBYTE pData, LPDWORD pcbData)
{
    DWORD dwFault = 0;
    LONG lResult = InjectedFault("RegQueryValueExW", &dwFault)
                       ? static_cast<LONG>(dwFault)
                       : QueryValue(hKey, pszValueName, pReserved, pdwType, pData, pcbData);
    if (JournalOn()) {
        JournalRecord("RegQueryValueExW",
                      HandleText(hKey) + " " + NarrowName(pszValueName ? pszValueName : u"") +
                          " " + std::to_string(lResult));
    }
    return lResult;
}

extern "C" LONG RegCloseKey(HKEY hKey)
{
    LONG lResult = ERROR_SUCCESS;
    if (RootText(hKey) == nullptr &&
        (!LookupHandleAs<RegKeyObject>(hKey) || !RemoveHandle(hKey))) {
        lResult = ERROR_INVALID_HANDLE;
    }
    if (JournalOn()) {
        JournalRecord("RegCloseKey", HandleText(hKey) + " " + std::to_string(lResult));
    }
    return lResult;
}

// Works on the hive directly, so that a test's armed registry faults count
// only the caller's own registry calls.
extern "C" HKEY OpenDeviceKey(LPCWSTR pszActiveKey)
{
    const std::u16string_view activeKey = pszActiveKey != nullptr ? pszActiveKey : u"";
    HKEY hKey = OpenActiveDeviceKey(activeKey);
    if (JournalOn()) {
        JournalOpen("OpenDeviceKey", NarrowName(activeKey),
                    hKey != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, hKey);
    }
    return hKey;
}
