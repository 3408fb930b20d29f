// Serial communications on a "COMn:" handle.
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device control block, 28 bytes. The flag bits lie in the flags word
// at offset 8 from bit 0 upwards in this order, as on the target (the init
// script runner changes them as bits of that word).
typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    // Takes bits 4 and 5, so DTR_CONTROL_ENABLE here sets 0x10 in the flags word.
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    // Takes bits 12 and 13: RTS_CONTROL_HANDSHAKE (2) appears as 0x2000.
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    // Pads the fifteen bits above to 32, which puts wReserved at offset 12.
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    // Sits at offset 26, after eight single bytes, and completes the 28 without padding.
    WORD wReserved1;
} DCB, *LPDCB;

#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
// These are codes, not counts: 0 means one stop bit.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define CBR_9600 9600u
#define CBR_19200 19200u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u

typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    // Total read limit in milliseconds is multiplier times bytes requested plus constant: 2 and 50
    // give 70 for 10 bytes. Both zero means no total limit.
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

// The ABORT bits end pending calls; the CLEAR bits discard buffered bytes.
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

BOOL GetCommState(HANDLE hPort, LPDCB pDcb);
// Fill the block with GetCommState first and change only the fields needed, since every field is
// applied.
BOOL SetCommState(HANDLE hPort, LPDCB pDcb);
BOOL GetCommTimeouts(HANDLE hPort, LPCOMMTIMEOUTS pTimeouts);
BOOL SetCommTimeouts(HANDLE hPort, LPCOMMTIMEOUTS pTimeouts);
BOOL PurgeComm(HANDLE hPort, DWORD dwFlags);
// Also ends a WaitCommEvent in progress, which then reports an event mask of 0.
BOOL SetCommMask(HANDLE hPort, DWORD dwMask);
BOOL GetCommMask(HANDLE hPort, LPDWORD pdwMask);
BOOL WaitCommEvent(HANDLE hPort, LPDWORD pdwEvtMask, LPOVERLAPPED pOverlapped);

#ifdef __cplusplus
}
#endif
