// The packet path between the stack and the transport engine: writes,
// reads with their two hooks, the parameter record and the callback.
#include <stdio.h>

#include "hci/hci_transport.h"
#include "frame/lifecycle.h"
#include "init/init.h"
#include "transport/transport.h"

#define READ_BUFFER_MIN 260
#define READ_PACKET_OFFSET 3  // the type byte lands here, the window starts after it

#define HCI_EVENT_COMMAND_COMPLETE 0x0E
#define HCI_OPCODE_READ_BD_ADDR 0x1009
// Counted from the type byte of a delivered Command Complete.
#define CC_OFFSET_OPCODE 4
#define CC_OFFSET_STATUS 6
#define CC_OFFSET_BD_ADDR 7
#define CC_BD_ADDR_MIN_LENGTH 13  // up to the last address byte
#define BD_ADDR_BYTES 6

#define PARAMETERS_SIZE 68
#define PARAM_INTERFACE_VERSION 0x00010001u
#define PARAM_MAX_SIZE_READ 65664u
#define PARAM_HEADER_SIZE 4u
#define SPEC_VERSION_10A 0u
#define SPEC_VERSION_11 2u
#define SPEC_VERSION_DEFAULT 1u

int HCI_WritePacket(DWORD dwType, PACKET_BUFFER* pBuffer)
{
    LONG cbPacket;

    if (!SignalScan(pBuffer)) {
        return 0;
    }
    if (!SHARED_GET(g_hci.opened) || !IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
        NKDbgPrintfW(TEXT("HCI_WritePacket - not active\r\n"));
        return 0;
    }
    cbPacket = pBuffer->iEnd - pBuffer->iStart;
    if (cbPacket > HCI_MAX_WRITE_PACKET || cbPacket < 0 || pBuffer->iStart < 1) {
        NKDbgPrintfW(TEXT("ERROR: HCI_WritePacket: Packet too big (%d, max %d), or no space for header!\r\n"),
                     cbPacket, HCI_MAX_WRITE_PACKET);
        return 0;
    }

    pBuffer->iStart--;
    pBuffer->pData[pBuffer->iStart] = (BYTE)(dwType & 0xFF);
    cbPacket = pBuffer->iEnd - pBuffer->iStart;
    if (!WritePacket(&g_hci, pBuffer->pData + pBuffer->iStart, cbPacket,
                     SHARED_GET(g_hci.DriverTimeout))) {
        if (!IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
            // A close came first and refused it: not a failure of the link.
            NKDbgPrintfW(TEXT("HCI_WritePacket - not active\r\n"));
            return 0;
        }
        NKDbgPrintfW(TEXT("ERROR: HCI_WritePacket: WritePacket type 0x%02x length %d failed\r\n"),
                     dwType, cbPacket);
        return 0;
    }
    return 1;
}

// A Command Complete of cbPacket delivered bytes (type byte first) for the
// opcode, holding at least cbNeeded bytes. Only bytes of this packet count:
// the rest of the buffer may hold an earlier one.
static BOOL IsCommandComplete(const BYTE* pPacket, DWORD cbPacket, WORD wOpcode,
                              DWORD cbNeeded)
{
    if (cbPacket < cbNeeded || pPacket[0] != HCI_PACKET_EVENT ||
        pPacket[1] != HCI_EVENT_COMMAND_COMPLETE) {
        return FALSE;
    }
    return (WORD)(pPacket[CC_OFFSET_OPCODE] | (pPacket[CC_OFFSET_OPCODE + 1] << 8)) == wOpcode;
}

// A successful Read_BD_ADDR leaves the address as text, most significant
// byte first (it arrives least significant first).
static void NoteBdAddr(const BYTE* pPacket, DWORD cbPacket)
{
    const BYTE* pAddr = pPacket + CC_OFFSET_BD_ADDR;
    WCHAR szAddr[64];

    if (!IsCommandComplete(pPacket, cbPacket, HCI_OPCODE_READ_BD_ADDR, CC_BD_ADDR_MIN_LENGTH) ||
        pPacket[CC_OFFSET_STATUS] != 0) {
        return;
    }
    // Always 17 characters, so the formatter terminates the text.
    if (_snwprintf(szAddr, 64, TEXT("%02X:%02X:%02X:%02X:%02X:%02X"), pAddr[5], pAddr[4],
                   pAddr[3], pAddr[2], pAddr[1], pAddr[0]) < 0) {
        return;
    }
    EnterModuleLock(MODULE_LOCK_ADDRESS);
    wcscpy(g_szBdAddr, szAddr);
    LeaveModuleLock(MODULE_LOCK_ADDRESS);
    NKDbgPrintfW(TEXT("BT MAC ADDRESS : %s\r\n"), szAddr);
}

int HCI_ReadPacket(DWORD* pdwType, PACKET_BUFFER* pBuffer)
{
    BYTE* pPacket;
    DWORD cbPacket;
    DWORD dwCloses;
    BOOL fClosing;
    DWORD dwLink;
    BOOL fConfigure = FALSE;

    // Taken first, the count before the rest (a close raises the running
    // number first): a read that a close released, cancelled or refused
    // (test mode's close included), that a fault of the link ended, or that
    // came while the link was not open (a recovery's close and reopen may
    // run between the look at opened and the read) is no failure of the
    // read.
    dwCloses = SHARED_GET(g_dwClosesBegun);
    fClosing = SHARED_GET(g_dwClosesRunning) != 0;
    dwLink = SHARED_GET(g_dwLinkState);
    if (!SHARED_GET(g_hci.opened)) {
        NKDbgPrintfW(TEXT("ERROR: HCI_ReadPacket: Connection is not active\r\n"));
        return 0;
    }
    pBuffer->iStart = READ_PACKET_OFFSET;
    pBuffer->iEnd = pBuffer->cbSize;
    if (pBuffer->cbSize < READ_BUFFER_MIN) {
        NKDbgPrintfW(TEXT("ERROR: HCI_ReadPacket: Buffer too small (%d bytes, should be 260)\r\n"),
                     pBuffer->cbSize);
        return 0;
    }

    pPacket = pBuffer->pData + READ_PACKET_OFFSET;
    cbPacket = ReadStackPacket(&g_hci, pPacket, (DWORD)(pBuffer->cbSize - READ_PACKET_OFFSET),
                               INFINITE, &fConfigure);
    if (cbPacket == 0) {
        if (!fClosing && IsLinkAdmitting(dwLink) && !SHARED_GET(g_hci.fStopThread) &&
            SHARED_GET(g_dwClosesBegun) == dwCloses && SHARED_GET(g_dwLinkState) == dwLink) {
            NKDbgPrintfW(TEXT("ERROR: HCI_ReadPacket: ReadPacket return zero length packet\r\n"));
        }
        return 0;
    }
    pBuffer->iStart = READ_PACKET_OFFSET + 1;
    pBuffer->iEnd = READ_PACKET_OFFSET + (LONG)cbPacket;

    // The stack sees a Reset complete only once the controller is
    // configured; the configuration owns the controller until it ends
    // (transport/handoff.h).
    if (fConfigure) {
        BOOL fConfigured = StartScript(&g_hci);
        EndConfiguration(&g_hci);
        if (!fConfigured) {
            NKDbgPrintfW(TEXT(" --- StartScript Failed For Reset ---\r\n"));
            return 0;
        }
    }
    *pdwType = pPacket[0];
    NoteBdAddr(pPacket, cbPacket);
    return 1;
}

int HCI_ReadHciParameters(TRANSPORT_PARAMETERS* pParameters)
{
    static const TRANSPORT_PARAMETERS zero = {};

    if (pParameters->uiSize < PARAMETERS_SIZE) {
        return 0;
    }
    *pParameters = zero;
    pParameters->uiSize = PARAMETERS_SIZE;
    pParameters->dwInterfaceVersion = PARAM_INTERFACE_VERSION;
    pParameters->dwMaxSizeRead = PARAM_MAX_SIZE_READ;
    pParameters->dwMaxSizeWrite = HCI_MAX_WRITE_PACKET;
    pParameters->dwWriteHeader = PARAM_HEADER_SIZE;
    pParameters->dwReadHeader = PARAM_HEADER_SIZE;
    pParameters->dwFlags = g_hci.Flags;
    if (g_hci.SpecV10a) {
        pParameters->dwSpecVersion = SPEC_VERSION_10A;
    } else if (g_hci.SpecV11) {
        pParameters->dwSpecVersion = SPEC_VERSION_11;
    } else {
        pParameters->dwSpecVersion = SPEC_VERSION_DEFAULT;
    }
    pParameters->dwResetDelay = g_hci.ResetDelay;
    pParameters->dwWriteTimeout = g_hci.WriteTimeout;
    pParameters->dwDrift = g_hci.Drift;
    return 1;
}

int HCI_SetCallback(PFN_HCI_CALLBACK pfnCallback)
{
    // Power control calls it from its own thread.
    SHARED_SETP(g_hci.pfnCallback, (PVOID)pfnCallback);
    return 0;
}
