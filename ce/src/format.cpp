// The bounded wide-character formatter, with the target C runtime's
// semantics: the output may use every cell of the destination. When it
// fits with room to spare it is terminated; when it exactly fills the
// destination the count comes back and no terminator is written; when it
// does not fit the destination holds the prefix that fit, unterminated,
// and the result is -1. Output goes through a writer that never passes the
// destination's end and remembers that it ran out.
#include <cstdarg>
#include <cstring>

#include <windows.h>

namespace {

class Writer {
public:
    Writer(WCHAR* pDest, size_t cchDest) : m_pDest(pDest), m_cchDest(cchDest) {}

    void Put(WCHAR ch)
    {
        if (m_count >= m_cchDest) {
            m_overflow = true;
            return;
        }
        m_pDest[m_count++] = ch;
    }
    void PutRepeated(WCHAR ch, int count)
    {
        for (int i = 0; i < count; ++i) {
            Put(ch);
        }
    }
    // Only where a cell is left: an exact fit stays unterminated.
    void Terminate()
    {
        if (m_count < m_cchDest) {
            m_pDest[m_count] = 0;
        }
    }
    size_t Count() const { return m_count; }
    bool Overflowed() const { return m_overflow; }

private:
    WCHAR* m_pDest;
    size_t m_cchDest;
    size_t m_count = 0;
    bool m_overflow = false;
};

struct Spec {
    bool leftAlign = false;
    bool zeroPad = false;
    int width = 0;
    char size = 0;  // 'h', 'l' or 0
};

void PutPadded(Writer& out, const Spec& spec, const WCHAR* pText, int cch)
{
    int pad = spec.width > cch ? spec.width - cch : 0;
    if (!spec.leftAlign) {
        out.PutRepeated(u' ', pad);
    }
    for (int i = 0; i < cch; ++i) {
        out.Put(pText[i]);
    }
    if (spec.leftAlign) {
        out.PutRepeated(u' ', pad);
    }
}

void PutNumber(Writer& out, const Spec& spec, unsigned value, unsigned base, bool upper,
               bool negative)
{
    WCHAR digits[16];
    int cch = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[cch++] = static_cast<WCHAR>(set[value % base]);
        value /= base;
    } while (value != 0);
    int cchTotal = cch + (negative ? 1 : 0);
    int pad = spec.width > cchTotal ? spec.width - cchTotal : 0;
    if (!spec.leftAlign && !spec.zeroPad) {
        out.PutRepeated(u' ', pad);
    }
    if (negative) {
        out.Put(u'-');
    }
    if (!spec.leftAlign && spec.zeroPad) {
        out.PutRepeated(u'0', pad);  // zeros go after the sign
    }
    while (cch > 0) {
        out.Put(digits[--cch]);
    }
    if (spec.leftAlign) {
        out.PutRepeated(u' ', pad);
    }
}

size_t WideLength(const WCHAR* p)
{
    size_t n = 0;
    while (p[n]) {
        ++n;
    }
    return n;
}

void PutWideString(Writer& out, const Spec& spec, const WCHAR* psz)
{
    static const WCHAR kNull[] = u"(null)";
    const WCHAR* p = psz ? psz : kNull;
    PutPadded(out, spec, p, static_cast<int>(WideLength(p)));
}

void PutNarrowString(Writer& out, const Spec& spec, const char* psz)
{
    const char* p = psz ? psz : "(null)";
    int cch = static_cast<int>(std::strlen(p));
    int pad = spec.width > cch ? spec.width - cch : 0;
    if (!spec.leftAlign) {
        out.PutRepeated(u' ', pad);
    }
    for (int i = 0; i < cch; ++i) {
        out.Put(static_cast<WCHAR>(static_cast<unsigned char>(p[i])));  // Latin-1 widening
    }
    if (spec.leftAlign) {
        out.PutRepeated(u' ', pad);
    }
}

// Reads flags, width and size prefix; returns the conversion character.
WCHAR ParseSpec(const WCHAR*& p, Spec* pSpec)
{
    for (;; ++p) {
        if (*p == u'-') {
            pSpec->leftAlign = true;
        } else if (*p == u'0') {
            pSpec->zeroPad = true;
        } else {
            break;
        }
    }
    while (*p >= u'0' && *p <= u'9') {
        if (pSpec->width < 10000) {  // an absurd width is cut, not overflowed
            pSpec->width = pSpec->width * 10 + (*p - u'0');
        }
        ++p;
    }
    if (*p == u'h' || *p == u'l') {
        pSpec->size = static_cast<char>(*p++);
    }
    return *p;
}

// One conversion; false for one this formatter does not know.
bool Convert(Writer& out, WCHAR conversion, const Spec& spec, va_list& args)
{
    switch (conversion) {
    case u's':
        if (spec.size == 'h') {
            PutNarrowString(out, spec, va_arg(args, const char*));
        } else {
            PutWideString(out, spec, va_arg(args, const WCHAR*));
        }
        return true;
    case u'c': {
        WCHAR ch = static_cast<WCHAR>(va_arg(args, int));
        PutPadded(out, spec, &ch, 1);
        return true;
    }
    case u'd':
    case u'i': {
        int value = va_arg(args, int);
        if (spec.size == 'h') {
            value = static_cast<short>(value);
        }
        unsigned magnitude = static_cast<unsigned>(value);
        if (value < 0) {
            magnitude = 0u - magnitude;  // also right for INT_MIN
        }
        PutNumber(out, spec, magnitude, 10, false, value < 0);
        return true;
    }
    case u'u':
    case u'x':
    case u'X': {
        unsigned value = va_arg(args, unsigned);
        if (spec.size == 'h') {
            value = static_cast<unsigned short>(value);
        }
        PutNumber(out, spec, value, conversion == u'u' ? 10 : 16, conversion == u'X', false);
        return true;
    }
    default:
        return false;
    }
}

struct FormatOutcome {
    size_t cchWritten;
    bool bOverflow;
    bool bMalformed;
};

FormatOutcome Format(WCHAR* pDest, size_t cchDest, const WCHAR* pFormat, va_list args)
{
    Writer out(pDest, cchDest);
    bool bMalformed = pFormat == nullptr;
    va_list ap;
    va_copy(ap, args);
    // bMalformed is tested first: after a refused terminator p is past the end.
    for (const WCHAR* p = pFormat; !bMalformed && *p; ++p) {
        if (*p != u'%') {
            out.Put(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            out.Put(u'%');
            continue;
        }
        Spec spec;
        WCHAR conversion = ParseSpec(p, &spec);
        // Also a lone '%' or a width at the very end: Convert refuses the
        // terminator, and the loop stops before stepping over it.
        bMalformed = !Convert(out, conversion, spec, ap);
    }
    va_end(ap);
    out.Terminate();
    return FormatOutcome{out.Count(), out.Overflowed(), bMalformed};
}

}  // namespace

int _vsnwprintf(WCHAR* pDest, size_t cchDest, const WCHAR* pFormat, va_list args)
{
    FormatOutcome outcome = Format(pDest, cchDest, pFormat, args);
    return (outcome.bOverflow || outcome.bMalformed) ? -1 : static_cast<int>(outcome.cchWritten);
}

int _snwprintf(WCHAR* pDest, size_t cchDest, const WCHAR* pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    int result = _vsnwprintf(pDest, cchDest, pFormat, args);
    va_end(args);
    return result;
}

int wsprintfW(WCHAR* pDest, const WCHAR* pFormat, ...)
{
    constexpr size_t kMaxChars = 1024;
    va_list args;
    va_start(args, pFormat);
    // The last of the 1024 cells is the terminator's, always.
    FormatOutcome outcome = Format(pDest, kMaxChars - 1, pFormat, args);
    va_end(args);
    pDest[outcome.cchWritten] = 0;
    // A text longer than the limit is cut, not failed.
    return outcome.bMalformed ? -1 : static_cast<int>(outcome.cchWritten);
}
