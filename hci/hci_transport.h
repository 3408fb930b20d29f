// The Bluetooth stack's transport entry points and the records it lends.
#pragma once

#include "frame/hci_context.h"

// The stack's packet buffer descriptor; the window [iStart, iEnd) of pData
// is the packet.
typedef struct _PACKET_BUFFER {
    LONG cbSize;
    LONG iStart;
    LONG iEnd;
    DWORD dwStack1;  // the stack's own
    DWORD dwStack2;  // the stack's own
    PBYTE pData;
} PACKET_BUFFER;

// The stack's transport parameter record, 17 words (68 bytes).
typedef struct _TRANSPORT_PARAMETERS {
    DWORD uiSize;
    DWORD dwInterfaceVersion;
    DWORD dwMaxSizeRead;
    DWORD dwMaxSizeWrite;
    DWORD dwWriteHeader;
    DWORD dwWriteTrailer;
    DWORD dwReadHeader;
    DWORD dwReadTrailer;
    DWORD dwFlags;
    DWORD dwSpecVersion;
    DWORD dwResetDelay;
    DWORD dwWriteTimeout;
    DWORD dwDrift;
    DWORD dwReserved[4];
} TRANSPORT_PARAMETERS;

#define HCI_MAX_WRITE_PACKET 65536

extern "C" {
int HCI_OpenConnection(void);
void HCI_CloseConnection(void);
int HCI_WritePacket(DWORD dwType, PACKET_BUFFER* pBuffer);
int HCI_ReadPacket(DWORD* pdwType, PACKET_BUFFER* pBuffer);
int HCI_ReadHciParameters(TRANSPORT_PARAMETERS* pParameters);
int HCI_SetCallback(PFN_HCI_CALLBACK pfnCallback);
int HCI_StartHardware(void);
int HCI_StopHardware(void);
}

// Closes begun since the library was loaded (HCI_CloseConnection counts one
// before it releases any waiter), and closes running now: a read released
// by a close, or cancelled by one that was running when it began, is no
// failure.
extern DWORD g_dwCloseCount;
extern DWORD g_dwClosesRunning;

// The inquiry and page signalling step of HCI_WritePacket: FALSE refuses
// the packet.
BOOL SignalScan(PACKET_BUFFER* pBuffer);
DWORD WINAPI ScanTimerThread(LPVOID pvMilliseconds);
