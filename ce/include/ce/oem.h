// Device platform (OEM) queries.
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Device model code, four ASCII characters in one 32-bit word.
#define IOCTL_HAL_QUERY_MODEL 0x01012404u
// Hardware revision, an unsigned 32-bit number.
#define IOCTL_HAL_QUERY_HW_REVISION 0x010120D4u

BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID pInBuf, DWORD cbInBuf, LPVOID pOutBuf,
                     DWORD cbOutBuf, LPDWORD pcbReturned);

#ifdef __cplusplus
}
#endif
