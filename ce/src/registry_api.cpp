// The registry calls of the platform API. Key handles are handle-table
// objects holding their key node, so a stale or foreign handle fails with
// ERROR_INVALID_HANDLE and a key deleted under an open handle fails with
// ERROR_KEY_DELETED instead of reaching another key.
#include <cstring>

#include "object.h"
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

// The node behind a predefined root or an open key handle; null for
// anything else.
RegKeyPtr NodeOf(HKEY hKey, std::string* pPathText)
{
    if (const char* root = RootText(hKey)) {
        *pPathText = root;
        return Hive().Root(hKey);
    }
    auto key = LookupHandleAs<RegKeyObject>(hKey);
    if (!key) {
        return nullptr;
    }
    *pPathText = key->PathText();
    return key->Node();
}

HKEY InsertKey(RegKeyPtr node, std::string pathText)
{
    return static_cast<HKEY>(
        InsertHandle(std::make_shared<RegKeyObject>(std::move(node), std::move(pathText))));
}

}  // namespace

}  // namespace ce::detail

using namespace ce::detail;

extern "C" LONG RegOpenKeyExW(HKEY hKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
                              PHKEY phkResult)
{
    (void)dwOptions;
    (void)samDesired;
    if (phkResult != nullptr) {
        *phkResult = nullptr;
    }
    DWORD dwFault = 0;
    if (InjectedFault("RegOpenKeyExW", &dwFault)) {
        return static_cast<LONG>(dwFault);
    }
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string pathText;
    RegKeyPtr base = NodeOf(hKey, &pathText);
    if (!base) {
        return ERROR_INVALID_HANDLE;
    }
    std::u16string subKey = pszSubKey != nullptr ? pszSubKey : u"";
    std::vector<std::u16string> path;
    if (!SplitKeyPath(subKey, &path)) {
        return ERROR_BAD_PATHNAME;
    }
    RegLookup lookup = RegLookup::Missing;
    RegKeyPtr key = Hive().FindKey(base, path, &lookup);
    if (!key) {
        return lookup == RegLookup::KeyDeleted ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    if (!subKey.empty()) {
        pathText += "\\" + NarrowName(subKey);
    }
    HKEY hResult = InsertKey(std::move(key), std::move(pathText));
    if (hResult == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *phkResult = hResult;
    return ERROR_SUCCESS;
}

extern "C" LONG RegQueryValueExW(HKEY hKey, LPCWSTR pszValueName, LPDWORD pReserved,
                                 LPDWORD pdwType, LPBYTE pData, LPDWORD pcbData)
{
    DWORD dwFault = 0;
    if (InjectedFault("RegQueryValueExW", &dwFault)) {
        return static_cast<LONG>(dwFault);
    }
    if (pReserved != nullptr || (pData != nullptr && pcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string pathText;
    RegKeyPtr key = NodeOf(hKey, &pathText);
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    RegValueData value;
    switch (Hive().QueryValue(key, pszValueName != nullptr ? pszValueName : u"", &value)) {
    case RegLookup::Missing:
        return ERROR_FILE_NOT_FOUND;
    case RegLookup::KeyDeleted:
        return ERROR_KEY_DELETED;
    case RegLookup::Found:
        break;
    }
    const auto cbValue = static_cast<DWORD>(value.data.size());
    if (pdwType != nullptr) {
        *pdwType = value.dwType;
    }
    if (pData != nullptr) {
        if (*pcbData < cbValue) {
            *pcbData = cbValue;
            return ERROR_MORE_DATA;
        }
        if (cbValue != 0) {
            std::memcpy(pData, value.data.data(), cbValue);
        }
    }
    if (pcbData != nullptr) {
        *pcbData = cbValue;
    }
    return ERROR_SUCCESS;
}

extern "C" LONG RegCloseKey(HKEY hKey)
{
    if (RootText(hKey) != nullptr) {
        return ERROR_SUCCESS;
    }
    if (!LookupHandleAs<RegKeyObject>(hKey) || !RemoveHandle(hKey)) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// Works on the hive directly, so that a test's armed registry faults count
// only the caller's own registry calls.
extern "C" HKEY OpenDeviceKey(LPCWSTR pszActiveKey)
{
    if (pszActiveKey == nullptr) {
        return nullptr;
    }
    std::vector<std::u16string> activePath;
    if (!SplitKeyPath(pszActiveKey, &activePath)) {
        return nullptr;
    }
    RegKeyPtr root = Hive().Root(HKEY_LOCAL_MACHINE);
    RegKeyPtr active = Hive().FindKey(root, activePath);
    RegValueData keyValue;
    if (!active || Hive().QueryValue(active, u"Key", &keyValue) != RegLookup::Found ||
        keyValue.dwType != REG_SZ) {
        return nullptr;
    }
    std::u16string deviceKeyPath = ValueText(keyValue.data);
    std::vector<std::u16string> path;
    if (deviceKeyPath.empty() || !SplitKeyPath(deviceKeyPath, &path)) {
        return nullptr;
    }
    RegKeyPtr key = Hive().FindKey(root, path);
    if (!key) {
        return nullptr;
    }
    return InsertKey(std::move(key), "HKEY_LOCAL_MACHINE\\" + NarrowName(deviceKeyPath));
}
