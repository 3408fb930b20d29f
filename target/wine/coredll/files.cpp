// Opening and closing: device names the device manager would resolve, the
// root folder that stands in for a current folder, the power request of
// the serial port, and the registry's access rights.
#include <cwctype>
#include <set>

#include "coredll.h"

namespace coredll {
namespace {

Lock& NoteLock()
{
    static Lock lock;
    return lock;
}

bool IsComName(const std::wstring& name)
{
    // "COM" digits ":" is the device manager's name of a serial port.
    if (name.size() < 5 || _wcsnicmp(name.c_str(), L"COM", 3) != 0 || name.back() != L':') {
        return false;
    }
    for (size_t i = 3; i + 1 < name.size(); ++i) {
        if (!std::iswdigit(name[i])) {
            return false;
        }
    }
    return true;
}

// The device has no current folder: a relative path names a file under the
// root, which for this run is the C: drive of the private prefix.
bool IsRelative(const std::wstring& path)
{
    return !path.empty() && path[0] != L'\\' && path[0] != L'/' &&
           !(path.size() >= 2 && path[1] == L':');
}

HANDLE Token()
{
    return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

}  // namespace

void NoteOnce(const char* key, const std::string& line)
{
    static std::set<std::string> noted;
    Hold hold(NoteLock());
    if (noted.insert(key).second) {
        Say("wine: " + line);
    }
}

}  // namespace coredll

using namespace coredll;

extern "C" HANDLE WINAPI Play_CreateFileW(LPCWSTR pszName, DWORD dwAccess, DWORD dwShare,
                                          LPSECURITY_ATTRIBUTES pSecurity, DWORD dwCreation,
                                          DWORD dwFlags, HANDLE hTemplate)
{
    std::wstring name = pszName != nullptr ? pszName : L"";
    if (_wcsicmp(name.c_str(), L"GIO1:") == 0 || _wcsicmp(name.c_str(), L"BTD0:") == 0) {
        HANDLE h = Token();
        Remember(h, _wcsicmp(name.c_str(), L"GIO1:") == 0 ? Kind::kGpio : Kind::kStack);
        return h;
    }
    if (IsComName(name)) {
        std::wstring path = L"\\\\.\\" + name.substr(0, name.size() - 1);
        HANDLE h = ::CreateFileW(path.c_str(), dwAccess, dwShare, pSecurity, dwCreation, dwFlags,
                                 hTemplate);
        if (h != INVALID_HANDLE_VALUE) {
            Remember(h, Kind::kSerial);
        }
        return h;
    }
    if (IsRelative(name)) {
        NoteOnce("relative", "relative path '" + ToUtf8(name.c_str()) +
                                 "' opened under the root C:\\ (a desktop would use its current folder)");
        name = L"C:\\" + name;
    }
    return ::CreateFileW(name.c_str(), dwAccess, dwShare, pSecurity, dwCreation, dwFlags, hTemplate);
}

extern "C" BOOL WINAPI Play_CloseHandle(HANDLE h)
{
    switch (KindOf(h)) {
    case Kind::kSerial:
        SerialClosing(h);
        break;
    case Kind::kGpio:
    case Kind::kStack:
        break;
    case Kind::kNone:
        EventClosing(h);
        break;
    }
    Forget(h);
    return ::CloseHandle(h);
}

extern "C" BOOL WINAPI Play_DeviceIoControl(HANDLE h, DWORD dwCode, LPVOID pIn, DWORD cbIn,
                                            LPVOID pOut, DWORD cbOut, LPDWORD pcbReturned,
                                            LPOVERLAPPED pOverlapped)
{
    switch (KindOf(h)) {
    case Kind::kGpio:
        return GpioControl(dwCode, pIn, cbIn, pOut, cbOut);
    case Kind::kStack:
        return StackControl(dwCode, pIn, cbIn);
    case Kind::kSerial:
        if (dwCode == IOCTL_POWER_SET) {
            if (::DeviceIoControl(h, dwCode, pIn, cbIn, pOut, cbOut, pcbReturned, pOverlapped)) {
                return TRUE;
            }
            // The device's serial driver takes power requests; a desktop's does not.
            NoteOnce("power", "DeviceIoControl(COM, IOCTL_POWER_SET) failed with " +
                                  std::to_string(GetLastError()) + "; accepted here as the device's serial driver does");
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        break;
    case Kind::kNone:
        break;
    }
    return ::DeviceIoControl(h, dwCode, pIn, cbIn, pOut, cbOut, pcbReturned, pOverlapped);
}

extern "C" LONG WINAPI Play_RegOpenKeyExW(HKEY hKey, LPCWSTR pszSubKey, DWORD dwOptions,
                                          REGSAM samDesired, PHKEY phkResult)
{
    // The device ignores the access argument, and its callers pass 0; a
    // desktop opens the key with no rights at all, and every query of it
    // then fails with ERROR_ACCESS_DENIED.
    if (samDesired == 0) {
        NoteOnce("regaccess", "RegOpenKeyExW with access 0 opened for KEY_READ (a desktop grants no rights)");
        samDesired = KEY_READ;
    }
    return ::RegOpenKeyExW(hKey, pszSubKey, dwOptions, samDesired, phkResult);
}
