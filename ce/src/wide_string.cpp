// The few wide-character string routines the driver uses.
#include <windows.h>

// Provides length, copy, compare and number parsing for zero-terminated WCHAR strings. The first
// three walk to the terminator with no bounds or null checks, so callers must supply valid
// strings. wcstoul relies on IsSpace to skip leading blanks and on DigitValue both to convert
// digits and to find where the number stops.
size_t wcslen(const WCHAR* psz)
{
    size_t n = 0;
    while (psz[n]) {
        ++n;
    }
    return n;
}

WCHAR* wcscpy(WCHAR* pDest, const WCHAR* pSrc)
{
    WCHAR* p = pDest;
    // The terminator is copied too, so pDest needs wcslen(pSrc) + 1 units.
    while ((*p++ = *pSrc++) != 0) {
    }
    return pDest;
}

int wcscmp(const WCHAR* a, const WCHAR* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // Yields -1, 0 or 1; a proper prefix sorts first because its terminator is the smaller unit.
    return (*a > *b) - (*a < *b);
}

namespace {

bool IsSpace(WCHAR ch)
{
    return ch == u' ' || (ch >= u'\t' && ch <= u'\r');
}

int DigitValue(WCHAR ch)
{
    if (ch >= u'0' && ch <= u'9') {
        return ch - u'0';
    }
    if (ch >= u'a' && ch <= u'z') {
        return ch - u'a' + 10;
    }
    if (ch >= u'A' && ch <= u'Z') {
        return ch - u'A' + 10;
    }
    // Above the largest base, 36, so any other character, the terminator included, ends the digit
    // loop.
    return 99;
}

}  // namespace

DWORD wcstoul(const WCHAR* psz, WCHAR** ppEnd, int base)
{
    const WCHAR* p = psz;
    auto finish = [&](const WCHAR* pEnd, DWORD value) {
        if (ppEnd) {
            *ppEnd = const_cast<WCHAR*>(pEnd);
        }
        return value;
    };
    // Base 0 is refused too: there is no detection of the base from a prefix.
    if (base < 2 || base > 36) {
        return finish(psz, 0);
    }
    while (IsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == u'+' || *p == u'-') {
        negative = *p == u'-';
        ++p;
    }
    // "0x" is a prefix only when a hex digit follows; "0X" alone is the
    // number 0 followed by an 'X'.
    if (base == 16 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
        p += 2;
    }
    const WCHAR* pDigits = p;
    uint64_t value = 0;
    bool overflow = false;
    for (; DigitValue(*p) < base; ++p) {
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(DigitValue(*p));
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;  // keep consuming digits, saturated
        }
    }
    // Without digits the end pointer returns to the very start, before any blanks or sign that
    // were skipped.
    if (p == pDigits) {
        return finish(psz, 0);
    }
    if (overflow) {
        return finish(p, 0xFFFFFFFFu);
    }
    DWORD result = static_cast<DWORD>(value);
    // Negation wraps, so "-1" gives 0xFFFFFFFF.
    return finish(p, negative ? 0u - result : result);
}
