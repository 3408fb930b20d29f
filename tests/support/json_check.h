// Whether a text is one valid JSON value (RFC 8259), whitespace around it
// allowed: what a script's parser would accept. Header-only for the tests.
#pragma once

#include <cctype>
#include <string>

namespace qzv::test {

// Checks a text by recursive descent, with one cursor, m_at, moving forward and no values built.
// Valid starts Value at depth 0 and then requires that only blanks remain. Value picks String,
// Word or Number by the first character, or walks an object or array itself, calling itself for
// each element. A failed value does not put the cursor back, so its failure must end the whole
// check. The text is held by reference and must outlive the object.
class JsonCheck {
public:
    static bool Valid(const std::string& text)
    {
        JsonCheck check(text);
        // The comma runs Blank before the comparison, so trailing blanks pass, while "1 2" stops
        // at the 2 and fails.
        return check.Value(0) && (check.Blank(), check.m_at == text.size());
    }

private:
    explicit JsonCheck(const std::string& text) : m_text(text) {}

    void Blank()
    {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) {
            ++m_at;
        }
    }
    bool Take(char ch)
    {
        Blank();
        if (m_at < m_text.size() && m_text[m_at] == ch) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool Word(const char* word)
    {
        const std::string w(word);
        if (m_text.compare(m_at, w.size(), w) != 0) {
            return false;
        }
        m_at += w.size();
        return true;
    }
    bool Digits()
    {
        const size_t from = m_at;
        while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at]))) {
            ++m_at;
        }
        return m_at > from;
    }
    bool Number()
    {
        Take('-');
        // A leading 0 stands alone: in "01" the 1 is left over, and the caller then fails on it.
        if (m_at < m_text.size() && m_text[m_at] == '0') {
            ++m_at;
        } else if (!Digits()) {
            return false;
        }
        // The comma steps over the point before asking for digits, so "1." is refused.
        if (m_at < m_text.size() && m_text[m_at] == '.' && (++m_at, !Digits())) {
            return false;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) {
                ++m_at;
            }
            return Digits();
        }
        return true;
    }
    bool String()
    {
        if (!Take('"')) {
            return false;
        }
        while (m_at < m_text.size()) {
            const unsigned char ch = static_cast<unsigned char>(m_text[m_at++]);
            if (ch == '"') {
                return true;
            }
            // A raw control character, such as a line feed, is valid in a JSON string only as an
            // escape.
            if (ch < 0x20) {
                return false;
            }
            if (ch == '\\') {
                if (m_at >= m_text.size()) {
                    return false;
                }
                const char escape = m_text[m_at++];
                if (escape == 'u') {
                    for (int i = 0; i < 4; i++) {
                        if (m_at >= m_text.size() || !std::isxdigit(static_cast<unsigned char>(m_text[m_at++]))) {
                            return false;
                        }
                    }
                } else if (std::string("\"\\/bfnrt").find(escape) == std::string::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    bool Value(int depth)
    {
        Blank();
        // The limit bounds the recursion: 65 arrays nested in each other use depths 0 to 64 and
        // pass, a 66th fails.
        if (depth > 64 || m_at >= m_text.size()) {
            return false;
        }
        const char ch = m_text[m_at];
        if (ch == '{' || ch == '[') {
            const char close = ch == '{' ? '}' : ']';
            ++m_at;
            if (Take(close)) {
                return true;
            }
            do {
                if (ch == '{' && !(String() && Take(':'))) {
                    return false;
                }
                // After a comma a value must follow, so "[1,]" fails here on the bracket.
                if (!Value(depth + 1)) {
                    return false;
                }
            } while (Take(','));
            return Take(close);
        }
        if (ch == '"') {
            return String();
        }
        if (ch == 't' || ch == 'f' || ch == 'n') {
            // Word moves the cursor only on a match, so each try starts at the same place.
            return Word("true") || Word("false") || Word("null");
        }
        return Number();
    }

    const std::string& m_text;
    size_t m_at = 0;
};

}  // namespace qzv::test
