// Wide-character text: a bounded formatter and the few string routines the
// driver uses. WCHAR is char16_t, so these are overloads beside the C
// library's wchar_t routines, with C++ linkage.
#pragma once

#include <stdarg.h>

#include "ce/types.h"

// Bounded formatter. Conversions: %s (wide string), %hs (narrow string),
// %c, %d, %i, %u, %x, %X with optional '0' flag and width (%02x, %08x, ...),
// %l and %h size prefixes on integers, and %%. cchDest counts WCHARs. As
// the target's C runtime does: returns the characters written; terminates
// only when a cell is left, so output that exactly fills cchDest comes back
// with its count and no terminator; -1 when the output does not fit (the
// cells then hold the prefix that fit, unterminated) or the format is
// malformed (terminated where it stopped, room permitting). Nothing is
// ever written past cchDest characters.
int _snwprintf(WCHAR* pDest, size_t cchDest, const WCHAR* pFormat, ...);
int _vsnwprintf(WCHAR* pDest, size_t cchDest, const WCHAR* pFormat, va_list args);

// The target's unbounded formatter: the same conversions, output cut at
// 1024 characters (terminator included), as its documentation states.
// Returns the characters written without the terminator, or -1 for a
// malformed format.
int wsprintfW(WCHAR* pDest, const WCHAR* pFormat, ...);

size_t wcslen(const WCHAR* psz);
WCHAR* wcscpy(WCHAR* pDest, const WCHAR* pSrc);
int wcscmp(const WCHAR* a, const WCHAR* b);

// Base 2..36 (the driver uses 16): skips leading white space, takes a sign
// and, for base 16, a "0x"/"0X" prefix; stops at the first character that
// is not a digit of the base. *ppEnd is where it stopped, or psz itself
// when nothing was converted (then the result is 0). Out-of-range values
// saturate at 0xFFFFFFFF; a minus sign negates in 32 bits.
DWORD wcstoul(const WCHAR* psz, WCHAR** ppEnd, int base);
