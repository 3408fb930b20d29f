// Event log: records appended to a binary log file (format in
// docs/event-log.md; host side in ce/host/event_log.h).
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
