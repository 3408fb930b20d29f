// The stream device entry points (prefix QZV), power control and the
// usage-time record.
#pragma once

#include "frame/hci_context.h"
#include "frame/lifecycle.h"

// Control codes of the stream device beyond the power requests.
#define IOCTL_QZV_TEST_MODE 0x54455354u  // "TEST"
#define IOCTL_QZV_BD_ADDR 0x54455355u    // "TESU"

extern "C" {
DWORD QZV_Init(LPCWSTR pszActiveKey, LPVOID pvBusContext);
BOOL QZV_Deinit(DWORD dwDeviceContext);
DWORD QZV_Open(DWORD dwDeviceContext, DWORD dwAccess, DWORD dwShareMode);
BOOL QZV_Close(DWORD dwOpenContext);
DWORD QZV_Read(DWORD dwOpenContext, LPVOID pBuffer, DWORD cbBuffer);
DWORD QZV_Write(DWORD dwOpenContext, LPCVOID pBuffer, DWORD cbBuffer);
DWORD QZV_Seek(DWORD dwOpenContext, LONG lAmount, DWORD dwType);
void QZV_PowerUp(DWORD dwDeviceContext);
void QZV_PowerDown(DWORD dwDeviceContext);
BOOL QZV_IOControl(DWORD dwOpenContext, DWORD dwCode, PBYTE pInBuf, DWORD cbInBuf,
                   PBYTE pOutBuf, DWORD cbOutBuf, PDWORD pcbActualOut);
}

BOOL HCI_SetPower(HCI_CONTEXT* pContext, DWORD dwRequestedState);


// The usage-time record in the event log.
typedef struct _USAGE_TIME_RECORD {
    DWORD dwCode;      // 225
    DWORD dwSeconds;
    DWORD dwConstant;  // 1
    BYTE abCheck[4];   // one's complement of the record CRC, MSB first
} USAGE_TIME_RECORD;

#define USAGE_TIME_RECORD_CODE 225u
#define USAGE_TIME_EVENT_ID 0x3FFF
#define USAGE_TIME_CRC_POLYNOMIAL 0x04C11DB7u

void LogUsageTime(DWORD dwSeconds);
// The CRC register run over cbData bytes, from 0, as the record check uses it.
DWORD UsageRecordCrc(const BYTE* pData, DWORD cbData);
