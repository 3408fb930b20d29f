// Writing a part of the hive as .reg text. Each value gets its readable
// form ("text", dword:, multi_sz:) only when reading that form back gives
// exactly the stored bytes; anything else is written as hex.
#include <cstdint>
#include <cstdio>

#include "ce/host/registry.h"
#include "registry_hive.h"

namespace ce {

namespace {

// A handle other than the two tested is written as HKEY_LOCAL_MACHINE, so the argument has to be a
// predefined root already.
const char* RootName(HKEY root)
{
    if (root == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    if (root == HKEY_CLASSES_ROOT) {
        return "HKEY_CLASSES_ROOT";
    }
    return "HKEY_LOCAL_MACHINE";
}

// UTF-8 of the text; false for characters a .reg line cannot carry
// (controls, lone surrogates).
bool EncodeLineText(const std::u16string& text, std::string* pOut)
{
    // On false, pOut keeps whatever was encoded before the offending character, so a caller has to
    // drop the text or not use it.
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp < 0x20 || cp == 0x7F) {
            return false;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // The bounds test comes before text[i + 1] is read, so a high surrogate at the very
            // end is refused like any lone one.
            if (cp > 0xDBFF || i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i steps
            // over the low half, which the next pass would otherwise refuse as lone.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            *pOut += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *pOut += static_cast<char>(0xC0 | (cp >> 6));
            *pOut += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *pOut += static_cast<char>(0xE0 | (cp >> 12));
            *pOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *pOut += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *pOut += static_cast<char>(0xF0 | (cp >> 18));
            *pOut += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *pOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *pOut += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return true;
}

// Backslashes and quotes get a backslash in front, so C:\a becomes "C:\\a". The closing quote is
// added even when encoding fails; the result, not the shape of the text, tells whether it is
// usable.
bool Quote(const std::u16string& text, std::string* pOut)
{
    std::u16string escaped;
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') {
            escaped.push_back(u'\\');
        }
        escaped.push_back(c);
    }
    *pOut += '"';
    bool bOk = EncodeLineText(escaped, pOut);
    *pOut += '"';
    return bOk;
}

// Each NUL opens a new string, so "A", NUL, "B", NUL, NUL is first split into A, B and two empty
// strings, and the last two are cut off. Data with fewer final NULs loses real strings here, and
// an odd last byte is skipped; ReadableForm notices by comparing the bytes.
std::vector<std::u16string> SplitMultiString(const std::vector<BYTE>& data)
{
    std::vector<std::u16string> strings(1);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') {
            strings.emplace_back();
        } else {
            strings.back().push_back(c);
        }
    }
    strings.resize(strings.size() >= 2 ? strings.size() - 2 : 0);  // the list's final NULs
    return strings;
}

// May leave half a value in pOut when it returns false, for instance when the second string of a
// list cannot be quoted. ExportKey clears the buffer before it falls back to HexForm.
bool ReadableForm(const RegValue& value, std::string* pOut)
{
    if (value.type == REG_SZ) {
        std::u16string text = detail::ValueText(value.data);
        // ValueText stops at the first NUL and skips an odd last byte. Encoding the text again and
        // comparing it with the stored bytes sends values that lose something this way to the hex
        // form.
        return RegStringBytes(text) == value.data && Quote(text, pOut);
    }
    // A REG_DWORD of another length has no readable form and ends up as hex with its type number.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char buffer[24];
        // The stored bytes are little-endian and the text has the highest digit first: 10 27 00 00
        // becomes dword:00002710.
        std::snprintf(buffer, sizeof buffer, "dword:%02x%02x%02x%02x", value.data[3],
                      value.data[2], value.data[1], value.data[0]);
        *pOut += buffer;
        return true;
    }
    if (value.type == REG_MULTI_SZ) {
        std::vector<std::u16string> strings = SplitMultiString(value.data);
        if (RegMultiStringBytes(strings) != value.data) {
            return false;
        }
        *pOut += "multi_sz:";
        for (size_t i = 0; i < strings.size(); ++i) {
            *pOut += i == 0 ? "" : ",";
            if (!Quote(strings[i], pOut)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Can write a value of whatever type and length: the type number goes into the prefix, and empty
// data leaves the prefix alone.
void HexForm(const RegValue& value, std::string* pOut)
{
    char buffer[16];
    if (value.type == REG_BINARY) {
        *pOut += "hex:";
    } else {
        std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(value.type));
        *pOut += buffer;
    }
    for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", value.data[i]);
        *pOut += buffer;
        // A line is continued after each 24 bytes, but only when more follow: 24 bytes stay on one
        // line, while 25 put the last one on a second.
        if (i + 1 < value.data.size()) {
            *pOut += (i % 24 == 23) ? ",\\\n  " : ",";
        }
    }
}

// Writes the key's own section before those of its subkeys, and writes the header even when there
// are no values, so that empty keys appear too. The recursion goes one level deeper per path
// component.
void ExportKey(HKEY root, const std::u16string& keyPath, std::string* pOut)
{
    std::string header = std::string("\n[") + RootName(root);
    if (!keyPath.empty()) {
        header += "\\";
        // The result can be ignored because RegHive::Apply refuses key names with the characters
        // that EncodeLineText rejects. Separators in the path are not doubled here, unlike
        // backslashes in quoted text.
        EncodeLineText(keyPath, &header);
    }
    *pOut += header + "]\n";
    for (const std::u16string& name : EnumValueNames(root, keyPath)) {
        std::optional<RegValue> value = GetRegValue(root, keyPath, name);
        if (!value) {
            continue;  // deleted meanwhile
        }
        std::string line;
        // The empty name is the key's default value, which .reg text spells as an unquoted @.
        if (name.empty()) {
            line = "@";
        } else if (!Quote(name, &line)) {
            continue;  // a name no .reg line can carry
        }
        line += "=";
        std::string data;
        if (!ReadableForm(*value, &data)) {
            data.clear();
            HexForm(*value, &data);
        }
        *pOut += line + data + "\n";
    }
    for (const std::u16string& child : EnumSubKeys(root, keyPath)) {
        // Below the root itself the child's name is the whole path; a separator in front would
        // make it a path that SplitKeyPath refuses.
        ExportKey(root, keyPath.empty() ? child : keyPath + u"\\" + child, pOut);
    }
}

}  // namespace

// A key that does not exist gives the REGEDIT4 line alone, not an empty string.
std::string ExportRegText(HKEY root, const std::u16string& keyPath)
{
    std::string text = "REGEDIT4\n";
    if (RegKeyExists(root, keyPath)) {
        std::u16string path = keyPath;
        // One trailing separator is accepted in key paths, but has to go before ExportKey appends
        // "\" and a child's name, or the joined path would hold a doubled separator.
        if (!path.empty() && path.back() == u'\\') {
            path.pop_back();
        }
        ExportKey(root, path, &text);
    }
    return text;
}

}  // namespace ce
