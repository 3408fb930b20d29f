// First stage of reading a .reg file: bytes to UTF-16 text, text to
// logical lines (comments removed, continued lines joined, blank lines
// dropped), each remembering the file lines it came from.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ce::detail {

struct RegLogicalLine {
    std::u16string text;
    // (offset in text, file line) for the start of each joined piece.
    std::vector<std::pair<size_t, int>> pieces;

    int LineAt(size_t offset) const;
};

// UTF-8 (with or without a byte-order mark) or UTF-16 with a byte-order
// mark. On failure *pLine is the file line of the fault.
bool DecodeRegBytes(const std::string& bytes, std::u16string* pText, int* pLine,
                    std::string* pReason);

// A line whose text (comment removed) ends in a backslash outside a string
// continues on the next line, whose leading blanks are dropped. A ';'
// outside a string starts a comment; in a section line only after the ']'.
std::vector<RegLogicalLine> SplitRegLines(const std::u16string& text);

}  // namespace ce::detail
