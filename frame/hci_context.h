// The connection context, the module globals and the shared types of the
// driver. All driver state is static; there is exactly one connection.
#pragma once

#include <windows.h>

#include "frame/shared_word.h"

// The GPIO driver's interface record, owned by pGpio while the connection
// is open. The first fifteen words are what GIO1: returns for the
// interface request; the last is ours. Words are pointer-sized here, so
// the record is 64 bytes on the target and the request's output size is
// offsetof(GPIO_INTERFACE, hGpio) on every platform.
typedef struct _GPIO_INTERFACE {
    PVOID pvContext;                     // 0: use device-control requests
    PFN_GPIO_PIN pfnSetPin;              // drive high
    PFN_GPIO_PIN pfnClearPin;            // drive low
    PVOID pvReserved3;
    PFN_GPIO_CONFIGURE pfnConfigurePin;  // set the pin's mode
    PVOID pvReserved5to14[10];
    HANDLE hGpio;                        // the open GIO1: device
} GPIO_INTERFACE;

// The stack's transport callback: event code, pointer.
typedef int (*PFN_HCI_CALLBACK)(DWORD dwEvent, LPVOID pEvent);

typedef struct _HCI_CONTEXT {
    // Configuration block, filled from the registry at every open. The
    // registry table addresses these fields by offset: keep their order.
    LPWSTR Name;
    LPWSTR Script;
    DWORD BaudInit;
    DWORD Priority256;
    DWORD WakeUpTimer;
    DWORD CmdTimeout;
    DWORD ResetDelay;
    DWORD SpecV10a;
    DWORD SpecV11;
    DWORD WriteTimeout;
    DWORD Flags;
    DWORD Drift;
    DWORD ResetGpio;
    DWORD WakeUpOnStart;
    DWORD ScanRepeatMode;
    DWORD PowerGFSK[16];
    DWORD PowerEDR2[16];
    DWORD PowerEDR3[16];

    // Run-time fields. Words that two threads touch are read and written
    // through SHARED_* (frame/shared_word.h).
    DWORD dwPowerState;
    DWORD fRecovering;
    DWORD DriverTimeout;  // configuration, read at every open like the rest
    HANDLE hUart;
    GPIO_INTERFACE* pGpio;
    DWORD opened;
    DWORD fStopThread;
    HANDLE hDispatchThread;
    DWORD dwSleepState;  // owned by the dispatch thread once it runs
    DWORD fRequestPending;
    DWORD dwRequestType;
    HANDLE hRequestDoneEvent;
    const BYTE* pWriteData;
    LONG cbWriteData;
    HANDLE hReadBufferEvent;
    HANDLE hReadPacketEvent;
    PBYTE pReadBuffer;
    DWORD cbReadBuffer;
    DWORD cbReadResult;
    CRITICAL_SECTION csRequest;
    CRITICAL_SECTION csRead;
    PFN_HCI_CALLBACK pfnCallback;

    // Hand-off bookkeeping of the transport engine (transport/handoff.h
    // says who owns what); appended so the fields above keep their order.
    // They keep counting across connections: an open must not clear them.
    DWORD dwRequestPosting;  // current request posting: sequence << 4 | phase
    DWORD dwReadPosting;     // current read posting: sequence << 4 | phase
    DWORD dwReleaseCount;    // bumped each time a close releases the waiters
    DWORD dwGeneration;      // bumped by each dispatch thread start and each close

    // Who owns the controller (transport/handoff.h): the hold word (link
    // number | phase), the thread of the configuration that owns it, the
    // tick at which the Reset that began it went out, and an event that is
    // set while nothing holds the controller (manual reset; made by the
    // first open, it lives as long as the library).
    DWORD dwControllerHold;
    DWORD dwHoldOwner;
    DWORD dwHoldSince;
    HANDLE hControllerFreeEvent;
    // Test mode keeps the link after the stack has let go: no reader will
    // take a packet, so the dispatch thread consumes them (and counts them).
    DWORD fReaderGone;
    DWORD dwConsumedPackets;
    // Manual reset, one per connection: set by the dispatch thread as its
    // last step in the library's code (frame/lifecycle.h, on the unload).
    HANDLE hDispatchEndEvent;
} HCI_CONTEXT;

extern HCI_CONTEXT g_hci;

// Module globals.
extern HANDLE g_hHardwareChangeEvent;  // INVALID_HANDLE_VALUE until opened
extern HANDLE g_hBtd;                  // INVALID_HANDLE_VALUE until opened
extern BYTE g_bLowBattery;
extern WORD g_wOnTimeSeconds;
extern DWORD g_dwRecoverCount;
extern DWORD g_bCardStopped;
extern DWORD g_dwModelNumber;
extern HANDLE g_hBatteryLowEvent;
extern DWORD g_dwOnTick;
extern DWORD g_bTestMode;
extern HANDLE g_hScanEvent;
extern WCHAR g_szBdAddr[64];
extern BYTE g_WriteBuffer[264];
// Nonzero once csRequest and csRead of g_hci are initialised (by the first
// open that gets that far); the library's unload deletes them.
extern DWORD g_fSectionsReady;

// Named events the driver shares with other components.
#define BATTERY_LOW_EVENT_NAME TEXT("QvxBatteryLowMain")
#define SCAN_EVENT_NAME TEXT("SCANINPROGRESS")
#define HARDWARE_CHANGE_EVENT_NAME TEXT("system/events/bluetooth/HardwareChange")

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved);
