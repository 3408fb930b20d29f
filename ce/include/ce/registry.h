// Registry: an in-memory hive of keys and typed values, loaded from .reg
// files (see ce/host/registry.h). Results are the target's error codes.
// The test journal records RegOpenKeyExW ("<path> <result> [<handle>]"),
// RegQueryValueExW ("<handle> <name> <result>"), RegCloseKey ("<handle>
// <result>") and OpenDeviceKey (as RegOpenKeyExW).
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define KEY_ALL_ACCESS 0x000F003Fu

// A key handle whose key has been deleted since it was opened.
#define ERROR_KEY_DELETED 1018L

// Opens a subkey of a predefined root or of an open key (a null or empty
// subkey opens the key itself). A missing key gives ERROR_FILE_NOT_FOUND.
// Options and access are not checked. Names are case-insensitive.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
                   PHKEY phkResult);
// Without a data buffer: the value's type and size in bytes. With one: the
// data when it fits (ERROR_MORE_DATA, 234, when it does not; the size is
// then set to the size needed). A missing value gives ERROR_FILE_NOT_FOUND;
// a buffer without a size, ERROR_INVALID_PARAMETER. A null or empty name
// is the key's default value.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR pszValueName, LPDWORD pReserved, LPDWORD pdwType,
                      LPBYTE pData, LPDWORD pcbData);
// Closes a key handle (CloseHandle does too); a predefined root is left
// alone, anything else gives ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY hKey);

// Opens the driver key named by a device's active key path
// ("Drivers\Active\NN"); null when the path names no active device.
HKEY OpenDeviceKey(LPCWSTR pszActiveKey);

#ifdef __cplusplus
}
#endif
