// Kernel debug output: one formatted line per call to the platform's sink
// (stderr as UTF-8 by default; see ce/host.h for files and captures).
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Formats with _snwprintf's conversions into a line of at most 1024
// characters (longer output is cut, never overrun).
void NKDbgPrintfW(LPCWSTR pszFormat, ...);

#ifdef __cplusplus
}
#endif
