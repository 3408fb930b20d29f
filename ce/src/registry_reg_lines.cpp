// Decoding a .reg file and cutting it into logical lines.
#include "registry_reg_lines.h"

#include <cstdint>

namespace ce::detail {

namespace {

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

// Lines count from 1. A newline at the offset itself is not counted, since it still belongs to the
// line it ends.
int LineOfByte(const std::string& bytes, size_t offset)
{
    int line = 1;
    for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
        line += bytes[i] == '\n' ? 1 : 0;
    }
    return line;
}

// Code points from 0x10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// bits 0x3D give D83D and whose lower ten bits 0x200 give DE00. The caller must have excluded
// surrogates and values beyond U+10FFFF, as Utf8Sequence does.
void AppendCodePoint(std::u16string* pText, uint32_t cp)
{
    if (cp < 0x10000) {
        pText->push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        pText->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        pText->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Length of the UTF-8 sequence at i and its code point; 0 when invalid
// (truncated, overlong, surrogate or beyond U+10FFFF).
size_t Utf8Sequence(const std::string& s, size_t i, uint32_t* pCp)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t lead = byte(i);
    // The lead byte's high bits give the length: 110 two bytes, 1110 three, 11110 four. A
    // continuation byte (10...) in lead position matches none of them and yields 0.
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        return 0;
    }
    // Both tables are indexed by length; entry 0 is filler. For C3 A9 the length is 2, the lead
    // keeps 0x03, and adding the six bits 0x29 gives U+00E9.
    static const uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t cp = lead & kLeadMask[len];
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest value for each length catches overlong forms: C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach.
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    *pCp = cp;
    return len;
}

bool DecodeUtf8(const std::string& bytes, size_t start, std::u16string* pText, int* pLine,
                std::string* pReason)
{
    for (size_t i = start; i < bytes.size();) {
        // A NUL is valid UTF-8 but is refused, because the parser's Cursor::Peek returns NUL to
        // mean the end of the line.
        if (bytes[i] == '\0') {
            *pLine = LineOfByte(bytes, i);
            *pReason = "NUL byte in the text (UTF-16 without a byte-order mark?)";
            return false;
        }
        uint32_t cp = 0;
        size_t len = Utf8Sequence(bytes, i, &cp);
        if (len == 0) {
            *pLine = LineOfByte(bytes, i);
            *pReason = "invalid UTF-8";
            return false;
        }
        AppendCodePoint(pText, cp);
        i += len;
    }
    return true;
}

bool DecodeUtf16(const std::string& bytes, bool bBigEndian, std::u16string* pText, int* pLine,
                 std::string* pReason)
{
    if (bytes.size() % 2 != 0) {
        *pLine = 1;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            *pLine += (bytes[i] == '\n' && bytes[i + 1] == '\0') ? 1 : 0;
        }
        *pReason = "UTF-16 text with an odd number of bytes";
        return false;
    }
    // Starts at 2 to step over the byte-order mark. The size is known to be even here, so no half
    // unit is left over.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        auto lo = static_cast<uint8_t>(bytes[bBigEndian ? i + 1 : i]);
        auto hi = static_cast<uint8_t>(bytes[bBigEndian ? i : i + 1]);
        pText->push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    for (size_t i = 0; i < pText->size(); ++i) {
        if ((*pText)[i] == u'\0') {
            *pLine = 1;
            for (size_t k = 0; k < i; ++k) {
                *pLine += (*pText)[k] == u'\n' ? 1 : 0;
            }
            *pReason = "NUL character in the text";
            return false;
        }
    }
    return true;
}

// Where the comment of a physical line starts (npos: none), and whether
// the line ends inside a string.
size_t CommentStart(const std::u16string& line, bool* pInString)
{
    // Inside the brackets of a section line, quotes, backslashes and semicolons are plain
    // characters of the key name, so [HKLM\A;B] holds no comment. The state ends at the first ']',
    // which is also where ParseSection ends the name.
    bool bSection = false;
    size_t first = line.find_first_not_of(u" \t");
    if (first != std::u16string::npos && line[first] == u'[') {
        bSection = true;
    }
    bool bInString = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char16_t c = line[i];
        if (bSection) {
            bSection = c != u']';
            continue;
        }
        if (bInString) {
            if (c == u'\\') {
                // Skips the escaped character, so the quote in \" does not end the string and a
                // ';' after it stays text.
                ++i;
            } else if (c == u'"') {
                bInString = false;
            }
        } else if (c == u'"') {
            bInString = true;
        } else if (c == u';') {
            *pInString = false;
            return i;
        }
    }
    *pInString = bInString;
    return std::u16string::npos;
}

std::u16string TrimRight(std::u16string text)
{
    while (!text.empty() && IsBlank(text.back())) {
        text.pop_back();
    }
    return text;
}

std::u16string TrimLeft(const std::u16string& text)
{
    size_t first = text.find_first_not_of(u" \t");
    return first == std::u16string::npos ? std::u16string() : text.substr(first);
}

// CR LF, a lone CR and a lone LF each end one line. Blank lines are kept, since SplitRegLines
// numbers the lines by counting them.
std::vector<std::u16string> PhysicalLines(const std::u16string& text)
{
    std::vector<std::u16string> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    return lines;
}

}  // namespace

int RegLogicalLine::LineAt(size_t offset) const
{
    int line = pieces.empty() ? 0 : pieces.front().second;
    for (const auto& piece : pieces) {
        if (piece.first <= offset) {
            line = piece.second;
        }
    }
    return line;
}

bool DecodeRegBytes(const std::string& bytes, std::u16string* pText, int* pLine,
                    std::string* pReason)
{
    pText->clear();
    // compare cuts the range to the text's length, so a text shorter than the mark simply does not
    // match.
    const auto starts = [&](const char* bom, size_t n) { return bytes.compare(0, n, bom, n) == 0; };
    if (starts("\xFF\xFE", 2)) {
        return DecodeUtf16(bytes, false, pText, pLine, pReason);
    }
    if (starts("\xFE\xFF", 2)) {
        return DecodeUtf16(bytes, true, pText, pLine, pReason);
    }
    return DecodeUtf8(bytes, starts("\xEF\xBB\xBF", 3) ? 3 : 0, pText, pLine, pReason);
}

std::vector<RegLogicalLine> SplitRegLines(const std::u16string& text)
{
    std::vector<RegLogicalLine> result;
    RegLogicalLine current;
    bool bContinuing = false;
    int lineNumber = 0;
    for (const std::u16string& physical : PhysicalLines(text)) {
        ++lineNumber;
        bool bInString = false;
        size_t comment = CommentStart(physical, &bInString);
        // Blanks are trimmed after the comment is cut, so a backslash followed by blanks or a
        // comment is still the last character and continues the line.
        std::u16string piece = TrimRight(physical.substr(0, comment));
        if (bContinuing) {
            piece = TrimLeft(piece);
        }
        bool bContinues = !bInString && !piece.empty() && piece.back() == u'\\';
        if (bContinues) {
            piece.pop_back();
        }
        // A blank or comment-only line after a continuation adds an empty piece and, having no
        // backslash, ends the logical line.
        if (!piece.empty() || bContinuing) {
            current.pieces.emplace_back(current.text.size(), lineNumber);
            current.text += piece;
        }
        bContinuing = bContinues;
        if (!bContinuing) {
            if (!TrimLeft(current.text).empty()) {
                result.push_back(std::move(current));
            }
            current = RegLogicalLine();
        }
    }
    // Text whose last line ends in a continuing backslash leaves its pieces unflushed by the loop;
    // they are added here.
    if (!TrimLeft(current.text).empty()) {
        result.push_back(std::move(current));
    }
    return result;
}

}  // namespace ce::detail
