// Host access to the hive: loading .reg files and direct reads and writes.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ce/host/registry.h"
#include "registry_hive.h"
#include "registry_reg_parser.h"

namespace ce {

namespace {

using detail::Hive;
using detail::RegChange;
using detail::RegKeyPtr;

// Fills the parts that each host write has in common. The path is split first and the root looked
// up second, and either failing gives false with *pChange partly filled, so callers must drop it
// then. Depth and name length are not checked here: Apply tests them and refuses the change.
bool MakeChange(RegChange::Kind kind, HKEY root, const std::u16string& keyPath,
                RegChange* pChange)
{
    pChange->kind = kind;
    pChange->hRoot = root;
    return detail::SplitKeyPath(keyPath, &pChange->path) && Hive().Root(root) != nullptr;
}

// Null stands for a malformed path as well as for a key that is not there. The result is passed
// straight to the hive's methods below, so those have to accept a null key.
RegKeyPtr FindKey(HKEY root, const std::u16string& keyPath)
{
    std::vector<std::u16string> path;
    if (!detail::SplitKeyPath(keyPath, &path)) {
        return nullptr;
    }
    return Hive().FindKey(Hive().Root(root), path);
}

}  // namespace

// The whole text is parsed before the hive is touched, so a fault on the last line leaves every
// key as it was, and Apply then makes the changes visible in one step.
bool LoadRegText(const std::string& text, const std::string& sourceName, std::string* error)
{
    detail::RegChangeSet changes;
    // ParseRegText writes its message without testing the pointer, while the caller's error may be
    // null, so the message goes through a local.
    std::string reason;
    if (!detail::ParseRegText(text, sourceName, &changes, &reason)) {
        if (error) {
            *error = reason;
        }
        return false;
    }
    return Hive().Apply(changes);
}

bool LoadRegFile(const std::string& path, std::string* error)
{
    // Binary mode keeps the bytes as they lie in the file: newline translation would damage UTF-16
    // text, whose line ends are two-byte units.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) {
            *error = path + ": cannot open: " + std::strerror(errno);
        }
        return false;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) {
        if (error) {
            *error = path + ": read error";
        }
        return false;
    }
    // The path serves as the source name, so parse errors read "path:line: reason".
    return LoadRegText(contents.str(), path, error);
}

void ClearRegistry()
{
    Hive().Clear();
}

bool CreateRegKey(HKEY root, const std::u16string& keyPath)
{
    RegChange change;
    return MakeChange(RegChange::Kind::CreateKey, root, keyPath, &change) &&
           Hive().Apply({change});
}

bool SetRegValue(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                 DWORD type, const std::vector<BYTE>& data)
{
    RegChange change;
    if (!MakeChange(RegChange::Kind::SetValue, root, keyPath, &change)) {
        return false;
    }
    change.valueName = name;
    change.value = {type, data};
    return Hive().Apply({change});
}

bool SetRegDword(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                 DWORD value)
{
    std::vector<BYTE> data;
    // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12. The
    // parser lays out dword: data the same way.
    for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(static_cast<BYTE>(value >> shift));
    }
    return SetRegValue(root, keyPath, name, REG_DWORD, data);
}

bool SetRegString(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                  const std::u16string& value, DWORD type)
{
    // The type is passed on unchecked, but GetRegString reads back only REG_SZ and REG_EXPAND_SZ.
    return SetRegValue(root, keyPath, name, type, RegStringBytes(value));
}

bool SetRegMultiString(HKEY root, const std::u16string& keyPath, const std::u16string& name,
                       const std::vector<std::u16string>& values)
{
    return SetRegValue(root, keyPath, name, REG_MULTI_SZ, RegMultiStringBytes(values));
}

bool DeleteRegValue(HKEY root, const std::u16string& keyPath, const std::u16string& name)
{
    RegChange change;
    // Apply reports only bad roots and paths, so whether the value exists is asked here, to return
    // false when there is nothing to delete.
    if (!MakeChange(RegChange::Kind::DeleteValue, root, keyPath, &change) ||
        !GetRegValue(root, keyPath, name)) {
        return false;
    }
    change.valueName = name;
    return Hive().Apply({change});
}

bool DeleteRegKey(HKEY root, const std::u16string& keyPath)
{
    RegChange change;
    // An empty path means the root key itself, which cannot be deleted; the parser refuses [-HKLM]
    // likewise.
    if (!MakeChange(RegChange::Kind::DeleteKey, root, keyPath, &change) || change.path.empty() ||
        !FindKey(root, keyPath)) {
        return false;
    }
    return Hive().Apply({change});
}

bool RegKeyExists(HKEY root, const std::u16string& keyPath)
{
    return FindKey(root, keyPath) != nullptr;
}

std::vector<std::u16string> EnumSubKeys(HKEY root, const std::u16string& keyPath)
{
    return Hive().SubKeyNames(FindKey(root, keyPath));
}

std::vector<std::u16string> EnumValueNames(HKEY root, const std::u16string& keyPath)
{
    return Hive().ValueNames(FindKey(root, keyPath));
}

std::optional<RegValue> GetRegValue(HKEY root, const std::u16string& keyPath,
                                    const std::u16string& name)
{
    detail::RegValueData value;
    // Missing value, missing key and deleted key all end as nullopt; callers who must tell them
    // apart need the hive's own lookup.
    if (Hive().QueryValue(FindKey(root, keyPath), name, &value) != detail::RegLookup::Found) {
        return std::nullopt;
    }
    return RegValue{value.dwType, std::move(value.data)};
}

std::optional<DWORD> GetRegDword(HKEY root, const std::u16string& keyPath,
                                 const std::u16string& name)
{
    detail::RegValueData value;
    if (Hive().QueryValue(FindKey(root, keyPath), name, &value) != detail::RegLookup::Found) {
        return std::nullopt;
    }
    // ValueDword adds its own test, so a value of another type or size gives nullopt too, not a
    // converted number.
    return detail::ValueDword(value);
}

std::optional<std::u16string> GetRegString(HKEY root, const std::u16string& keyPath,
                                           const std::u16string& name)
{
    auto value = GetRegValue(root, keyPath, name);
    // A REG_MULTI_SZ value is refused rather than cut down to its first string, which is all
    // ValueText would return.
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    return detail::ValueText(value->data);
}

std::vector<BYTE> RegStringBytes(const std::u16string& text)
{
    // The parser's encoder is used here too, so a string set by the host has the same bytes as one
    // loaded from a file.
    return detail::StringValueBytes(text);
}

std::vector<BYTE> RegMultiStringBytes(const std::vector<std::u16string>& strings)
{
    return detail::MultiStringValueBytes(strings);
}

}  // namespace ce
