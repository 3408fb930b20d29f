// Inquiry and page signalling: Inquiry and Create Connection are announced
// to the rest of the device through the named event "SCANINPROGRESS",
// whose event data tells who holds it (1: this driver).
#include "hci/hci_transport.h"
#include "frame/lifecycle.h"

#define SCAN_MARK_OWN 1

// Command bytes counted from iStart (no type byte in front yet).
#define CMD_OPCODE_LOW 0
#define CMD_OPCODE_HIGH 1
#define OPCODE_LOW_INQUIRY 0x01
#define OPCODE_LOW_CREATE_CONNECTION 0x05
#define OPCODE_HIGH_LINK_CONTROL 0x04
#define INQUIRY_OFFSET_LENGTH 6
#define CREATE_CONNECTION_OFFSET_REPEAT_MODE 11

#define INQUIRY_LENGTH_UNIT 1280  // ms per Inquiry_Length unit
#define INQUIRY_WAIT_STEP 500
#define PAGE_MARK_TIME 6000
#define REPEAT_MODE_MAX 2

// The window holds at least cbNeeded command bytes: a short command is not
// looked into, nor written past its end.
static BOOL WindowHolds(const PACKET_BUFFER* pBuffer, LONG cbNeeded)
{
    return pBuffer->iStart >= 0 && pBuffer->iEnd - pBuffer->iStart >= cbNeeded;
}

// Waits, at most limit x 500 ms, while another party holds the event. FALSE
// when the battery goes low meanwhile: the inquiry is refused.
static BOOL WaitForOtherParty(DWORD dwDuration)
{
    HANDLE hScan = (HANDLE)SHARED_GETP(g_hScanEvent);
    BYTE bLimit = (BYTE)(dwDuration / 1000);  // the counter is 8 bits wide
    BYTE bCount = 0;

    for (;;) {
        if (WaitForSingleObject(hScan, 0) != WAIT_OBJECT_0) {
            return TRUE;
        }
        if (GetEventData(hScan) == SCAN_MARK_OWN || bCount >= bLimit) {
            return TRUE;
        }
        bCount++;
        if (WaitForSingleObject(g_hBatteryLowEvent, 0) == WAIT_OBJECT_0) {
            return FALSE;
        }
        Sleep(INQUIRY_WAIT_STEP);
    }
}

BOOL SignalScan(PACKET_BUFFER* pBuffer)
{
    BYTE* pCommand;
    DWORD dwMarkTime;
    HANDLE hScan;

    if (!WindowHolds(pBuffer, CMD_OPCODE_HIGH + 1)) {
        return TRUE;
    }
    pCommand = pBuffer->pData + pBuffer->iStart;
    if (pCommand[CMD_OPCODE_HIGH] != OPCODE_HIGH_LINK_CONTROL) {
        return TRUE;
    }
    if (pCommand[CMD_OPCODE_LOW] == OPCODE_LOW_INQUIRY &&
        WindowHolds(pBuffer, INQUIRY_OFFSET_LENGTH + 1)) {
        dwMarkTime = (DWORD)pCommand[INQUIRY_OFFSET_LENGTH] * INQUIRY_LENGTH_UNIT;
        if (!WaitForOtherParty(dwMarkTime)) {
            return FALSE;
        }
    } else if (pCommand[CMD_OPCODE_LOW] == OPCODE_LOW_CREATE_CONNECTION &&
               WindowHolds(pBuffer, CREATE_CONNECTION_OFFSET_REPEAT_MODE + 1)) {
        dwMarkTime = PAGE_MARK_TIME;
        // Settings are read anew by every open, which may run meanwhile.
        DWORD dwRepeatMode = SHARED_GET(g_hci.ScanRepeatMode);
        if (dwRepeatMode <= REPEAT_MODE_MAX) {
            NKDbgPrintfW(TEXT("BT: Using Modified Scan Repeat Mode 0x%02x \r\n"), dwRepeatMode);
            pCommand[CREATE_CONNECTION_OFFSET_REPEAT_MODE] = (BYTE)(dwRepeatMode & 0xFF);
        }
    } else {
        return TRUE;
    }

    hScan = (HANDLE)SHARED_GETP(g_hScanEvent);
    SetEventData(hScan, SCAN_MARK_OWN);
    SetEvent(hScan);
    // A counted thread: the unload ends its pause and waits for it.
    StartDriverThread(ScanTimerThread, (LPVOID)(ULONG_PTR)dwMarkTime);
    return TRUE;
}

DWORD WINAPI ScanTimerThread(LPVOID pvMilliseconds)
{
    HANDLE hScan;

    // Ends early when the library unloads; the mark is withdrawn then too,
    // or it would stay for good.
    DriverPause((DWORD)(ULONG_PTR)pvMilliseconds);
    // Another party may have taken the event over meanwhile: leave it then.
    hScan = (HANDLE)SHARED_GETP(g_hScanEvent);
    if (GetEventData(hScan) == SCAN_MARK_OWN) {
        ResetEvent(hScan);
    }
    LeaveDriverThread();
    return 0;
}
