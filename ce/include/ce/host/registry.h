// Host side of the registry: loading .reg files into the hive, and reading
// and writing it directly. Key paths are relative to the root given
// ("Drivers\BuiltIn\Serial2"); names are case-insensitive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ce/registry.h"
#include "ce/types.h"

namespace ce {

// A .reg file in the target's syntax (REGEDIT4 or "Windows Registry Editor
// Version 5.00" header, optional), UTF-8 or UTF-16 with a byte-order mark:
//   [HKEY_LOCAL_MACHINE\Key]   creates the key; [-HKEY_...\Key] deletes it
//   "Name"="text"  (escapes \\ and \")   @="text" for the default value
//   "Name"=dword:0001C200      "Name"=hex:01,02,ff   "Name"=hex(7):..
//   "Name"=multi_sz:"a","b"    "Name"=-  deletes the value
//   ; comment, and a trailing backslash continues a line.
// Roots: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),
// HKEY_CLASSES_ROOT (HKCR). A malformed file loads nothing and gives
// "<file>:<line>: <reason>"; a later file overrides earlier values one by
// one.
bool LoadRegFile(const std::string& path, std::string* error);
bool LoadRegText(const std::string& text, const std::string& sourceName, std::string* error);

// Empties the hive; handles of keys open until then fail with
// ERROR_KEY_DELETED.
void ClearRegistry();

// Writers create the key (and the keys above it). False only for a root
// that is not predefined or a malformed path (empty components).
bool CreateRegKey(HKEY root, const std::u16string& keyPath);
bool SetRegValue(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                 DWORD type, const std::vector<BYTE>& data);
bool SetRegDword(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                 DWORD value);
// REG_SZ (or REG_EXPAND_SZ), stored with its terminator.
bool SetRegString(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                  const std::u16string& value, DWORD type = REG_SZ);
bool SetRegMultiString(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                       const std::vector<std::u16string>& values);
// False when there was nothing to delete. Deleting a key deletes its
// subkeys.
bool DeleteRegValue(HKEY root, const std::u16string& keyPath, const std::u16string& name);
bool DeleteRegKey(HKEY root, const std::u16string& keyPath);

bool RegKeyExists(HKEY root, const std::u16string& keyPath);
// Names as first written, in case-insensitive order; empty for a missing
// key.
std::vector<std::u16string> EnumSubKeys(HKEY root, const std::u16string& keyPath);
std::vector<std::u16string> EnumValueNames(HKEY root, const std::u16string& keyPath);

struct RegValue {
    DWORD type = 0;
    std::vector<BYTE> data;
};
std::optional<RegValue> GetRegValue(HKEY root, const std::u16string& keyPath,
                                    const std::u16string& name);
// REG_DWORD of 4 bytes only.
std::optional<DWORD> GetRegDword(HKEY root, const std::u16string& keyPath,
                                 const std::u16string& name);
// REG_SZ or REG_EXPAND_SZ, up to the first NUL (also without one).
std::optional<std::u16string> GetRegString(HKEY root, const std::u16string& keyPath,
                                           const std::u16string& name);

// Byte images as the hive stores them: UTF-16LE with the terminator, and
// each string terminated with one more NUL after the last.
std::vector<BYTE> RegStringBytes(const std::u16string& text);
std::vector<BYTE> RegMultiStringBytes(const std::vector<std::u16string>& strings);

// The key and everything below it as .reg text (REGEDIT4 syntax) that
// LoadRegText reads back to the same keys and values.
std::string ExportRegText(HKEY root, const std::u16string& keyPath);

// Hands the built-in serial ports of HKLM\Drivers\BuiltIn to the serial
// driver: every key whose "Dll" is "serial.dll" and whose "HostPath" is not
// empty maps "COM<Index>:" to that host path (an empty HostPath is left for
// the host to set at run time). Ports that can be set up are, even when
// another fails; false with every reason when any failed.
bool ActivateSerialPorts(std::string* error);

}  // namespace ce
