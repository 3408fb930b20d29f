// Event log: records appended to a binary log file (format in README.md).
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

void CeLogData(BOOL fTimeStamp, WORD wID, PVOID pData, WORD wLen, DWORD dwZoneUser,
               DWORD dwZoneCE, WORD wFlag, BOOL bFlagged);

#ifdef __cplusplus
}
#endif
