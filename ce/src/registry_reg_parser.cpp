// The entries of a .reg file: an optional header, [key] and [-key]
// sections, and "name"=data lines with the data forms "text", dword:,
// hex:, hex(N):, multi_sz: and - (delete the value).
#include "registry_reg_parser.h"

#include <cstdio>

#include "registry_reg_lines.h"

namespace ce::detail {

namespace {

// Turns the bytes of a .reg file into a list of registry changes, or into one error message with
// its file line. ParseRegText decodes and splits the text, then gives each logical line its own
// Cursor, which ParseSection or ParseValue moves forward through the Take functions. The Section
// set by the last [key] line carries over to the value lines below it. On failure a function
// stores its reason in the Cursor and leaves pos at or near the fault, from which the file line is
// found. The caller receives changes only when the whole text parses.
struct Cursor {
    const std::u16string& text;
    size_t pos = 0;
    std::string reason;

    bool AtEnd() const { return pos >= text.size(); }
    // Gives NUL at the end, so callers can compare the next character without a bounds check of
    // their own.
    char16_t Peek() const { return AtEnd() ? u'\0' : text[pos]; }
    void SkipBlanks()
    {
        while (Peek() == u' ' || Peek() == u'\t') {
            ++pos;
        }
    }
    bool Fail(std::string why)
    {
        reason = std::move(why);
        return false;
    }
    // Takes a word (ASCII, any case) at the cursor.
    bool Take(const char* word)
    {
        // The word must be given in lower case, since only the text is folded. A mismatch leaves
        // pos alone, so TakeData can try words in turn: "hex(7):" fails "hex:" at its fourth
        // character, then matches "hex(" from the same place.
        size_t i = 0;
        for (; word[i] != '\0'; ++i) {
            char16_t c = pos + i < text.size() ? text[pos + i] : u'\0';
            char16_t folded = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
            if (folded != static_cast<char16_t>(word[i])) {
                return false;
            }
        }
        pos += i;
        return true;
    }
    bool AtLineEnd()
    {
        SkipBlanks();
        return AtEnd();
    }
};

// bOpen stays false until a section line has parsed; ParseValue refuses values while it is false,
// or when bDelete is set.
struct Section {
    bool bOpen = false;
    bool bDelete = false;
    HKEY hRoot = HKEY_LOCAL_MACHINE;
    std::vector<std::u16string> path;
};

std::string Printable(char16_t c)
{
    if (c >= 0x20 && c < 0x7F) {
        return std::string("'") + static_cast<char>(c) + "'";
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Up to maxDigits hex digits; false when there are none or more.
bool TakeHexNumber(Cursor& c, size_t maxDigits, DWORD* pValue)
{
    size_t digits = 0;
    DWORD value = 0;
    // Consumes the whole run of digits, even past maxDigits, so that an overlong number fails as
    // one instead of leaving its tail to be read as something else. "1f" gives 1, then (1 << 4) |
    // 15 = 31. With nine digits the top one is shifted out, but the result is then false.
    while (HexValue(c.Peek()) >= 0) {
        value = (value << 4) | static_cast<DWORD>(HexValue(c.Peek()));
        ++c.pos;
        ++digits;
    }
    *pValue = value;
    return digits != 0 && digits <= maxDigits;
}

// A name as an error message quotes it: in quotes, and a long one cut
// (a file may hold a name of megabytes; the message stays one short line).
std::string Quoted(const std::u16string& name)
{
    constexpr size_t kShown = 64;
    if (name.size() <= kShown) {
        return "'" + NarrowName(name) + "'";
    }
    return "'" + NarrowName(std::u16string_view(name).substr(0, kShown)) + "...' (" +
           std::to_string(name.size()) + " characters)";
}

std::string UncarriableName(char16_t which, const char* what, const std::u16string& name)
{
    const bool fSurrogate = which >= 0xD800 && which <= 0xDFFF;
    return std::string(fSurrogate ? "unpaired surrogate " : "control character ") + Printable(which) +
           " in " + what + " name " + Quoted(name);
}

bool CheckKeyPath(Cursor& c, const std::vector<std::u16string>& path)
{
    // The limits of KeyPathFits, tested one at a time so that the message can say which was
    // exceeded and by what.
    if (path.size() > kMaxKeyDepth) {
        return c.Fail("key nested " + std::to_string(path.size()) + " levels deep (at most " +
                      std::to_string(kMaxKeyDepth) + ")");
    }
    for (const std::u16string& component : path) {
        char16_t which = 0;
        if (component.size() > kMaxKeyNameLength) {
            return c.Fail("key name of " + std::to_string(component.size()) +
                          " characters (at most " + std::to_string(kMaxKeyNameLength) + ")");
        }
        if (HasUncarriableCharacter(component, &which)) {
            return c.Fail(UncarriableName(which, "key", component));
        }
    }
    return true;
}

bool RootFromName(const std::u16string& name, HKEY* phRoot)
{
    static const struct {
        const char16_t* name;
        HKEY hRoot;
    } kRoots[] = {
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {u"HKLM", HKEY_LOCAL_MACHINE},
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {u"HKCU", HKEY_CURRENT_USER},
        {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {u"HKCR", HKEY_CLASSES_ROOT},
    };
    for (const auto& root : kRoots) {
        // The table is in upper case because FoldName folds upwards: "hklm" becomes "HKLM" and
        // matches.
        if (FoldName(name) == root.name) {
            *phRoot = root.hRoot;
            return true;
        }
    }
    return false;
}

// At the opening quote: the string with \\ and \" resolved.
bool TakeQuoted(Cursor& c, std::u16string* pOut)
{
    // The quote's position is kept so that an unterminated string is reported where it starts, not
    // at the end of the line.
    size_t open = c.pos++;
    while (!c.AtEnd()) {
        char16_t ch = c.text[c.pos++];
        if (ch == u'"') {
            return true;
        }
        // A backslash that is the last character has nothing to escape; it is stored as is, and
        // the loop then ends in the unterminated string error.
        if (ch == u'\\' && !c.AtEnd()) {
            char16_t escaped = c.text[c.pos];
            if (escaped != u'\\' && escaped != u'"') {
                // Steps back from the escaped character to the backslash, so that the error points
                // at the start of the escape.
                c.pos--;
                return c.Fail("unknown escape '\\' followed by " + Printable(escaped) +
                              " (write \\\\ for a backslash)");
            }
            ++c.pos;
            ch = escaped;
        }
        pOut->push_back(ch);
    }
    c.pos = open;
    return c.Fail("unterminated string");
}

bool TakeHexList(Cursor& c, std::vector<BYTE>* pBytes)
{
    if (c.AtLineEnd()) {
        return true;  // no bytes at all
    }
    for (;;) {
        c.SkipBlanks();
        // Catches a doubled comma and a trailing one: "01,,02" and "01," both fail here.
        if (c.AtEnd() || c.Peek() == u',') {
            return c.Fail("missing byte in hex list");
        }
        DWORD value = 0;
        size_t start = c.pos;
        bool bNumber = TakeHexNumber(c, 2, &value);
        // A blank counts as a separator here, so "01 02" passes this test and fails below with the
        // clearer message about the missing comma.
        bool bSeparated = c.AtEnd() || c.Peek() == u',' || c.Peek() == u' ' || c.Peek() == u'\t';
        if (!bNumber || !bSeparated) {
            // Back to the first digit, so the message quotes the start of the bad byte: for "1g"
            // it shows '1'.
            c.pos = start;
            return c.Fail("bad hex byte at " + Printable(c.Peek()) + " (two hex digits expected)");
        }
        pBytes->push_back(static_cast<BYTE>(value));
        if (c.AtLineEnd()) {
            return true;
        }
        if (c.Peek() != u',') {
            return c.Fail("bad hex list: ',' expected before " + Printable(c.Peek()));
        }
        ++c.pos;
    }
}

bool TakeMultiString(Cursor& c, std::vector<BYTE>* pBytes)
{
    std::vector<std::u16string> strings;
    // An empty list is allowed and becomes just the two zero bytes of the closing terminator.
    // After a comma another quoted string is required, so a trailing comma fails.
    if (!c.AtLineEnd()) {
        for (;;) {
            c.SkipBlanks();
            if (c.Peek() != u'"') {
                return c.Fail("quoted string expected in multi_sz list");
            }
            strings.emplace_back();
            if (!TakeQuoted(c, &strings.back())) {
                return false;
            }
            if (c.AtLineEnd()) {
                break;
            }
            if (c.Peek() != u',') {
                return c.Fail("',' expected between the strings of a multi_sz list");
            }
            ++c.pos;
        }
    }
    *pBytes = MultiStringValueBytes(strings);
    return true;
}

// The data after '=': fills the change's kind, type and bytes.
bool TakeData(Cursor& c, RegChange* pChange)
{
    pChange->kind = RegChange::Kind::SetValue;
    RegValueData& value = pChange->value;
    if (c.Peek() == u'"') {
        std::u16string text;
        if (!TakeQuoted(c, &text)) {
            return false;
        }
        value = {REG_SZ, StringValueBytes(text)};
        return true;
    }
    if (c.Peek() == u'-') {
        // Only the kind changes; type and data keep their defaults. Text after the '-' is left for
        // ParseValue to refuse.
        ++c.pos;
        pChange->kind = RegChange::Kind::DeleteValue;
        return true;
    }
    if (c.Take("dword:")) {
        DWORD number = 0;
        if (!TakeHexNumber(c, 8, &number) || !c.AtLineEnd()) {
            return c.Fail("bad dword value (one to eight hex digits expected)");
        }
        value.dwType = REG_DWORD;
        // Lowest byte first, whatever the host's byte order: dword:00000102 is stored as 02 01 00
        // 00.
        for (int shift = 0; shift < 32; shift += 8) {
            value.data.push_back(static_cast<BYTE>(number >> shift));
        }
        return true;
    }
    if (c.Take("hex:")) {
        value.dwType = REG_BINARY;
        return TakeHexList(c, &value.data);
    }
    if (c.Take("hex(")) {
        // The type is read as hex, so hex(10): means type 16. The bytes that follow are kept as
        // written, with no terminator added even for string types.
        if (!TakeHexNumber(c, 8, &value.dwType) || !c.Take("):")) {
            return c.Fail("bad value type in hex(N): (a hex number expected)");
        }
        return TakeHexList(c, &value.data);
    }
    if (c.Take("multi_sz:")) {
        value.dwType = REG_MULTI_SZ;
        return TakeMultiString(c, &value.data);
    }
    return c.Fail("unknown value data (expected \"text\", dword:, hex:, hex(N):, multi_sz: or -)");
}

bool ParseSection(Cursor& c, Section* pSection, RegChangeSet* pChanges)
{
    ++c.pos;  // '['
    bool bDelete = c.Peek() == u'-';
    c.pos += bDelete ? 1 : 0;
    size_t close = c.text.find(u']', c.pos);
    if (close == std::u16string::npos) {
        return c.Fail("missing ']' after the key name");
    }
    std::u16string fullName = c.text.substr(c.pos, close - c.pos);
    size_t slash = fullName.find(u'\\');
    // Without a backslash slash is npos and substr takes the whole name, so [HKLM] gives the root
    // and an empty path; [HKLM\A\B] gives "HKLM" and "A\B".
    std::u16string rootName = fullName.substr(0, slash);
    std::u16string path = slash == std::u16string::npos ? u"" : fullName.substr(slash + 1);
    Section section;
    section.bOpen = true;
    section.bDelete = bDelete;
    if (!RootFromName(rootName, &section.hRoot)) {
        return c.Fail("unknown root key " + Quoted(rootName));
    }
    // "[HKLM\]" is refused by the first test, while "[HKLM\A\]" passes, since SplitKeyPath accepts
    // one trailing backslash.
    if ((slash != std::u16string::npos && path.empty()) || !SplitKeyPath(path, &section.path)) {
        return c.Fail("empty key name in " + Quoted(fullName));
    }
    if (!CheckKeyPath(c, section.path)) {
        return false;
    }
    if (bDelete && section.path.empty()) {
        return c.Fail("a root key cannot be deleted");
    }
    // Moved past the ']' only now, so that the errors above still point at the key name.
    c.pos = close + 1;
    if (!c.AtLineEnd()) {
        return c.Fail("unexpected text after ']'");
    }
    RegChange change;
    change.kind = bDelete ? RegChange::Kind::DeleteKey : RegChange::Kind::CreateKey;
    change.hRoot = section.hRoot;
    // Copied, not moved: the section keeps its path for the value lines that follow. The change is
    // recorded even if none do, so an empty section still creates its key.
    change.path = section.path;
    pChanges->push_back(std::move(change));
    *pSection = std::move(section);
    return true;
}

bool ParseValue(Cursor& c, const Section& section, RegChangeSet* pChanges)
{
    if (!section.bOpen) {
        return c.Fail("value before any [key] section");
    }
    if (section.bDelete) {
        return c.Fail("value in a [-key] section, which deletes the key");
    }
    RegChange change;
    change.hRoot = section.hRoot;
    change.path = section.path;
    // '@' leaves valueName empty, which stands for the key's default value; a quoted empty name
    // gives the same result.
    if (c.Peek() == u'@') {
        ++c.pos;
    } else if (!TakeQuoted(c, &change.valueName)) {
        return false;
    }
    char16_t which = 0;
    if (HasUncarriableCharacter(change.valueName, &which)) {
        return c.Fail(UncarriableName(which, "value", change.valueName));
    }
    c.SkipBlanks();
    if (c.Peek() != u'=') {
        return c.Fail("'=' expected after the value name");
    }
    ++c.pos;
    c.SkipBlanks();
    if (!TakeData(c, &change)) {
        return false;
    }
    // TakeData returns right after a closing quote or a '-', so trailing text such as "a"="b" c is
    // caught here.
    if (!c.AtLineEnd()) {
        return c.Fail("unexpected text after the value");
    }
    pChanges->push_back(std::move(change));
    return true;
}

bool IsHeader(const std::u16string& text)
{
    // An exact match, case included; any other spelling falls through to the error for an
    // unexpected line.
    return text == u"REGEDIT4" || text == u"Windows Registry Editor Version 5.00";
}

}  // namespace

// Writes each UTF-16 unit low byte first and always ends with a two-byte NUL: "A" gives 41 00 00
// 00, and empty text gives two zero bytes.
std::vector<BYTE> StringValueBytes(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<BYTE> MultiStringValueBytes(const std::vector<std::u16string>& strings)
{
    std::vector<BYTE> bytes;
    for (const std::u16string& text : strings) {
        std::vector<BYTE> one = StringValueBytes(text);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // Each string already brought its own NUL; this extra one closes the list. "a" and "b" take 4
    // + 4 + 2 = 10 bytes.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

bool ParseRegText(const std::string& bytes, const std::string& sourceName,
                  RegChangeSet* pChanges, std::string* pError)
{
    // Cleared first and filled only at the end from a local list, so a failed parse leaves the
    // caller an empty set, never half a file.
    pChanges->clear();
    std::u16string text;
    int faultLine = 0;
    std::string reason;
    if (!DecodeRegBytes(bytes, &text, &faultLine, &reason)) {
        *pError = sourceName + ":" + std::to_string(faultLine) + ": " + reason;
        return false;
    }
    RegChangeSet changes;
    Section section;
    std::vector<RegLogicalLine> lines = SplitRegLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The cursor refers to the line's text without copying it, so lines must stay unchanged
        // while it is in use. Its pos is also the offset LineAt expects, which places a fault in a
        // continued line on the right file line.
        Cursor c{lines[i].text};
        c.SkipBlanks();
        bool bOk = true;
        if (IsHeader(lines[i].text.substr(c.pos))) {
            // Counts logical lines, so comments and blank lines may come before the header.
            bOk = i == 0 || c.Fail("the file header must be the first line");
        } else if (c.Peek() == u'[') {
            bOk = ParseSection(c, &section, &changes);
        } else if (c.Peek() == u'"' || c.Peek() == u'@') {
            bOk = ParseValue(c, section, &changes);
        } else {
            bOk = c.Fail("expected a [key] section or a \"name\"=value line");
        }
        if (!bOk) {
            *pError = sourceName + ":" + std::to_string(lines[i].LineAt(c.pos)) + ": " + c.reason;
            return false;
        }
    }
    *pChanges = std::move(changes);
    return true;
}

}  // namespace ce::detail
