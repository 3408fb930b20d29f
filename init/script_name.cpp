// The init script's name from the registry's `Script` pattern and the
// controller's LMP subversion. The pattern comes from the registry, so it is
// never handed to a formatter: each of its conversions is parsed, checked on
// its own and formatted here, into a bounded buffer.
#include "init/init.h"

#define SCRIPT_MAX_CONVERSIONS 3
#define SCRIPT_MAX_WIDTH_DIGITS 2      // width and precision: 0 to 99
#define SCRIPT_MAX_DIGITS 11           // a DWORD in octal

#define CONV_FLAG_LEFT 0x01   // '-'
#define CONV_FLAG_PLUS 0x02   // '+'
#define CONV_FLAG_SPACE 0x04  // ' '
#define CONV_FLAG_ALT 0x08    // '#'
#define CONV_FLAG_ZERO 0x10   // '0'

// One integer conversion: %[flags][width][.precision][h|l](d|i|u|o|x|X).
typedef struct _SCRIPT_CONVERSION {
    DWORD dwFlags;
    DWORD dwWidth;
    DWORD dwPrecision;
    BOOL fPrecision;
    WCHAR chType;
} SCRIPT_CONVERSION;

static BOOL IsDigit(WCHAR ch)
{
    return ch >= '0' && ch <= '9';
}

static DWORD FlagOf(WCHAR ch)
{
    switch (ch) {
    case '-': return CONV_FLAG_LEFT;
    case '+': return CONV_FLAG_PLUS;
    case ' ': return CONV_FLAG_SPACE;
    case '#': return CONV_FLAG_ALT;
    case '0': return CONV_FLAG_ZERO;
    default: return 0;
    }
}

// Up to two decimal digits at *pi; FALSE when there are more.
static BOOL ParseSmallNumber(LPCWSTR psz, DWORD* pi, DWORD* pdwValue)
{
    DWORD dwValue = 0;
    DWORD cDigits = 0;
    while (IsDigit(psz[*pi])) {
        if (++cDigits > SCRIPT_MAX_WIDTH_DIGITS) {
            return FALSE;
        }
        dwValue = dwValue * 10 + (DWORD)(psz[*pi] - '0');
        (*pi)++;
    }
    *pdwValue = dwValue;
    return TRUE;
}

// Parses the conversion whose '%' is at psz[*pi - 1]; on success *pi is
// just behind it. FALSE for anything but one integer conversion.
static BOOL ParseConversion(LPCWSTR psz, DWORD* pi, SCRIPT_CONVERSION* pConv)
{
    DWORD dwFlag = 0;
    pConv->dwFlags = 0;
    pConv->dwWidth = 0;
    pConv->dwPrecision = 0;
    pConv->fPrecision = FALSE;
    while ((dwFlag = FlagOf(psz[*pi])) != 0) {
        pConv->dwFlags |= dwFlag;
        (*pi)++;
    }
    if (!ParseSmallNumber(psz, pi, &pConv->dwWidth)) {
        return FALSE;
    }
    if (psz[*pi] == '.') {
        (*pi)++;
        pConv->fPrecision = TRUE;
        if (!ParseSmallNumber(psz, pi, &pConv->dwPrecision)) {
            return FALSE;
        }
    }
    if (psz[*pi] == 'h' || psz[*pi] == 'l') {
        (*pi)++;  // the numbers fit any of these sizes
    }
    pConv->chType = psz[*pi];
    switch (pConv->chType) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        (*pi)++;
        return TRUE;
    default:
        return FALSE;
    }
}

// Appends ch cch times at *pcch; FALSE when the name would not leave room
// for its terminator.
static BOOL AppendRepeated(LPWSTR pszName, DWORD* pcch, WCHAR ch, DWORD cch)
{
    if (*pcch + cch > SCRIPT_NAME_CHARS - 1) {
        return FALSE;
    }
    for (DWORD i = 0; i < cch; i++) {
        pszName[(*pcch)++] = ch;
    }
    return TRUE;
}

// One conversion of dwValue, as the C library formats it for an unsigned
// value: digits to the precision, sign or base prefix, then the width.
static BOOL AppendConversion(LPWSTR pszName, DWORD* pcch, const SCRIPT_CONVERSION* pConv,
                             DWORD dwValue)
{
    static const char achLower[] = "0123456789abcdef";
    static const char achUpper[] = "0123456789ABCDEF";
    WCHAR achDigits[SCRIPT_MAX_DIGITS];
    WCHAR achPrefix[2];
    DWORD cDigits = 0;
    DWORD cPrefix = 0;
    DWORD dwBase = pConv->chType == 'o' ? 8 : (pConv->chType == 'x' || pConv->chType == 'X') ? 16 : 10;
    const char* pachSet = pConv->chType == 'X' ? achUpper : achLower;
    BOOL fSigned = pConv->chType == 'd' || pConv->chType == 'i';

    // Precision 0 and the value 0 give no digit at all.
    for (DWORD dw = dwValue; dw != 0 || (cDigits == 0 && !(pConv->fPrecision && pConv->dwPrecision == 0));
         dw /= dwBase) {
        achDigits[cDigits++] = (WCHAR)pachSet[dw % dwBase];
    }
    DWORD cZeros = pConv->fPrecision && pConv->dwPrecision > cDigits ? pConv->dwPrecision - cDigits : 0;
    if (pConv->chType == 'o' && (pConv->dwFlags & CONV_FLAG_ALT) && cZeros == 0 &&
        (cDigits == 0 || achDigits[cDigits - 1] != '0')) {
        cZeros = 1;  // '#': the octal form begins with 0
    }
    if (fSigned && (pConv->dwFlags & (CONV_FLAG_PLUS | CONV_FLAG_SPACE))) {
        achPrefix[cPrefix++] = (pConv->dwFlags & CONV_FLAG_PLUS) ? '+' : ' ';
    } else if (dwBase == 16 && (pConv->dwFlags & CONV_FLAG_ALT) && dwValue != 0) {
        achPrefix[cPrefix++] = '0';
        achPrefix[cPrefix++] = pConv->chType;
    }
    DWORD cBody = cPrefix + cZeros + cDigits;
    DWORD cPad = pConv->dwWidth > cBody ? pConv->dwWidth - cBody : 0;
    // '0' pads with zeros behind the prefix, unless '-' or a precision rules.
    BOOL fZeroPad = (pConv->dwFlags & CONV_FLAG_ZERO) && !(pConv->dwFlags & CONV_FLAG_LEFT) &&
                    !pConv->fPrecision;
    if (!(pConv->dwFlags & CONV_FLAG_LEFT) && !fZeroPad && !AppendRepeated(pszName, pcch, ' ', cPad)) {
        return FALSE;
    }
    for (DWORD i = 0; i < cPrefix; i++) {
        if (!AppendRepeated(pszName, pcch, achPrefix[i], 1)) {
            return FALSE;
        }
    }
    if (!AppendRepeated(pszName, pcch, '0', cZeros + (fZeroPad ? cPad : 0))) {
        return FALSE;
    }
    while (cDigits > 0) {
        if (!AppendRepeated(pszName, pcch, achDigits[--cDigits], 1)) {
            return FALSE;
        }
    }
    return !(pConv->dwFlags & CONV_FLAG_LEFT) || AppendRepeated(pszName, pcch, ' ', cPad);
}

// Walks the pattern; with pszName NULL it only checks it. The values are
// taken in order; a pattern may use fewer than three.
static BOOL WalkPattern(LPCWSTR pszPattern, const DWORD* pdwValues, LPWSTR pszName, BOOL* pfFits)
{
    SCRIPT_CONVERSION conv;
    DWORD cConversions = 0;
    DWORD cch = 0;
    *pfFits = TRUE;
    for (DWORD i = 0; pszPattern[i] != 0;) {
        WCHAR ch = pszPattern[i++];
        if (ch == '%' && pszPattern[i] == '%') {
            i++;
        } else if (ch == '%') {
            if (!ParseConversion(pszPattern, &i, &conv) || cConversions == SCRIPT_MAX_CONVERSIONS) {
                return FALSE;
            }
            if (pszName != NULL && *pfFits &&
                !AppendConversion(pszName, &cch, &conv, pdwValues[cConversions])) {
                *pfFits = FALSE;
            }
            cConversions++;
            continue;
        }
        if (pszName != NULL && *pfFits && !AppendRepeated(pszName, &cch, ch, 1)) {
            *pfFits = FALSE;
        }
    }
    if (pszName != NULL && *pfFits) {
        pszName[cch] = 0;
    }
    return TRUE;
}

BOOL IsScriptPatternValid(LPCWSTR pszPattern)
{
    BOOL fFits = TRUE;
    return pszPattern != NULL && WalkPattern(pszPattern, NULL, NULL, &fFits);
}

BOOL FormatScriptName(LPCWSTR pszPattern, WORD wLmpSubversion, LPWSTR pszName)
{
    DWORD adwValues[SCRIPT_MAX_CONVERSIONS];
    BOOL fFits = TRUE;

    adwValues[0] = (wLmpSubversion >> 10) & 0x1F;
    adwValues[1] = ((wLmpSubversion >> 7) & 0x7) | (((wLmpSubversion >> 15) & 0x1) << 3);
    adwValues[2] = wLmpSubversion & 0x7F;
    if (pszPattern == NULL || !WalkPattern(pszPattern, adwValues, pszName, &fFits)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!StartScript: Script name pattern '%s' refused\r\n"),
                     pszPattern != NULL ? pszPattern : TEXT(""));
        return FALSE;
    }
    if (!fFits) {
        NKDbgPrintfW(TEXT("ERROR: HCI!StartScript: Script name from pattern '%s' does not fit %d characters\r\n"),
                     pszPattern, SCRIPT_NAME_CHARS - 1);
        return FALSE;
    }
    return TRUE;
}
