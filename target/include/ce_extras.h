// The CE 5.0 declarations that the desktop Win32 SDK lacks, as far as the
// driver uses them: our own, written from the numbers and names the driver
// relies on, not copied from any SDK. Everything here is part of the core
// library (coredll) or of the board support, and the calls are imported
// from coredll.
#ifndef QZV_CE_EXTRAS_H
#define QZV_CE_EXTRAS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kernel debug output: a formatted wide-character line.
void WINAPIV NKDbgPrintfW(LPCWSTR pszFormat, ...);

// Thread priorities run from 0 (highest) to 255 (lowest).
BOOL WINAPI CeSetThreadPriority(HANDLE hThread, int nPriority);

// A 32-bit word attached to an event, set by whoever signals it.
BOOL WINAPI SetEventData(HANDLE hEvent, DWORD dwData);
DWORD WINAPI GetEventData(HANDLE hEvent);

// Board (OEM) queries through the kernel.
#define IOCTL_HAL_QUERY_MODEL 0x01012404u        // out: four ASCII characters in one word
#define IOCTL_HAL_QUERY_HW_REVISION 0x010120D4u  // out: a 32-bit number
BOOL WINAPI KernelIoControl(DWORD dwIoControlCode, LPVOID pInBuf, DWORD cbInBuf, LPVOID pOutBuf,
                            DWORD cbOutBuf, LPDWORD pcbReturned);

// Event log: one record per call.
void WINAPI CeLogData(BOOL fTimeStamp, WORD wID, PVOID pData, WORD wLen, DWORD dwZoneUser,
                      DWORD dwZoneCE, WORD wFlag, BOOL bFlagged);

// The driver key of an active device ("Drivers\Active\NN"); null when the
// path names none.
HKEY WINAPI OpenDeviceKey(LPCWSTR pszActiveKey);

// Device power management: states D0 (full power) to D4 (off), and the
// requests the power manager sends to stream devices.
typedef enum _CEDEVICE_POWER_STATE {
    PwrDeviceUnspecified = -1,
    D0 = 0,
    D1 = 1,
    D2 = 2,
    D3 = 3,
    D4 = 4,
    PwrDeviceMaximum = 5
} CEDEVICE_POWER_STATE;

#define DX_MASK(d) (0x01u << (d))

#define IOCTL_POWER_CAPABILITIES 0x00321000u
#define IOCTL_POWER_GET 0x00321004u
#define IOCTL_POWER_SET 0x00321008u
#define IOCTL_POWER_QUERY 0x0032100Cu

typedef struct _POWER_CAPABILITIES {
    UCHAR DeviceDx;
    UCHAR WakeFromDx;
    UCHAR InrushDx;
    DWORD Power[5];
    DWORD Latency[5];
    DWORD Flags;
} POWER_CAPABILITIES, *PPOWER_CAPABILITIES;

// Service commands of system devices such as the stack's "BTD0:".
#define IOCTL_SERVICE_START 0x01040004u
#define IOCTL_SERVICE_STOP 0x01040008u

// The board's GPIO driver, "GIO1:": an interface record for direct calls,
// handed out for GPIO_INTERFACE_GUID, and device-control requests.
// {A0272611-DEA0-4678-AE62-65615B7D53AA}
#define GPIO_INTERFACE_GUID_INIT \
    {0xA0272611u, 0xDEA0u, 0x4678u, {0xAE, 0x62, 0x65, 0x61, 0x5B, 0x7D, 0x53, 0xAA}}

#define IOCTL_GPIO_GET_INTERFACE 0x00220400u  // in: GUID (16), out: record words 0-14
#define IOCTL_GPIO_SET_PIN 0x00220C00u        // in: pin (4)
#define IOCTL_GPIO_CLEAR_PIN 0x00220C04u      // in: pin (4)
#define IOCTL_GPIO_CONFIGURE_PIN 0x00220C10u  // in: pin, mode (8)

// Functions of the record take (context, pin[, mode]) and return nonzero
// for success.
typedef DWORD (*PFN_GPIO_PIN)(PVOID pvContext, DWORD dwPin);
typedef DWORD (*PFN_GPIO_CONFIGURE)(PVOID pvContext, DWORD dwPin, DWORD dwMode);

#define GPIO_MODE_OUTPUT 0u
#define GPIO_MODE_INPUT 1u
#define GPIO_INTERFACE_RECORD_WORDS 15u

#ifdef __cplusplus
}
#endif

#endif
