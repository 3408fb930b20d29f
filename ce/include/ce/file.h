// Files and stream devices. A name of the form "XXXn:" opens a device of
// the device table (built-in drivers, devices a host registers, drivers
// loaded by the device manager); any other name is a file under the
// platform's root folder ("Windows\x.bts" and "\Windows\x.bts" name
// <root>/Windows/x.bts). A path that would leave the root is refused.
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

HANDLE CreateFileW(LPCWSTR pszName, DWORD dwAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES pAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplate);
BOOL ReadFile(HANDLE hFile, LPVOID pBuffer, DWORD cbToRead, LPDWORD pcbRead,
              LPOVERLAPPED pOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD cbToWrite, LPDWORD pcbWritten,
               LPOVERLAPPED pOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID pInBuf, DWORD cbInBuf,
                     LPVOID pOutBuf, DWORD cbOutBuf, LPDWORD pcbReturned,
                     LPOVERLAPPED pOverlapped);

#ifdef __cplusplus
}
#endif
