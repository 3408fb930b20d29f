// ExecuteCommand: one HCI command sent and its Command Complete awaited.
#include "init/init.h"
#include "transport/transport.h"

#define HCI_EVENT_COMMAND_COMPLETE 0x0E
#define HCI_EVENT_COMMAND_STATUS 0x0F

// Offsets in a delivered Command Complete (type byte first).
#define CC_OFFSET_OPCODE 4
#define CC_OFFSET_STATUS 6
#define CC_MIN_LENGTH 7
// In a delivered Command Status: status, credits, opcode.
#define CS_OFFSET_OPCODE 5
#define CS_MIN_LENGTH 7

// A Command Complete for wOpcode that carries its status byte. A shorter
// packet is not it: its status would be a stale byte of the buffer.
static BOOL IsCommandComplete(const BYTE* pEvent, DWORD cbEvent, WORD wOpcode)
{
    if (cbEvent < CC_MIN_LENGTH || pEvent[0] != HCI_PACKET_EVENT ||
        pEvent[1] != HCI_EVENT_COMMAND_COMPLETE) {
        return FALSE;
    }
    WORD wCompleted = (WORD)(pEvent[CC_OFFSET_OPCODE] | (pEvent[CC_OFFSET_OPCODE + 1] << 8));
    return wCompleted == wOpcode;
}

// The Command Status for wOpcode.
static BOOL IsCommandStatus(const BYTE* pEvent, DWORD cbEvent, WORD wOpcode)
{
    if (cbEvent < CS_MIN_LENGTH || pEvent[0] != HCI_PACKET_EVENT ||
        pEvent[1] != HCI_EVENT_COMMAND_STATUS) {
        return FALSE;
    }
    return (WORD)(pEvent[CS_OFFSET_OPCODE] | (pEvent[CS_OFFSET_OPCODE + 1] << 8)) == wOpcode;
}

// The whole wait is bounded so that a stream of unrelated packets, each
// within the time-out, cannot hold the stack's read thread for good. A wait
// without limit stays without limit.
static BOOL WaitExpired(DWORD dwStart, DWORD dwTimeout)
{
    if (dwTimeout == INFINITE || dwTimeout > MAXDWORD / EXECUTE_COMMAND_DEADLINE_FACTOR) {
        return FALSE;
    }
    return GetTickCount() - dwStart >= dwTimeout * EXECUTE_COMMAND_DEADLINE_FACTOR;
}

DWORD ReadCommandAnswer(HCI_CONTEXT* pContext, WORD wOpcode, BOOL fStatusToo, BYTE* pBuffer,
                        DWORD cbBuffer, DWORD dwTimeout, BOOL* pfExpired)
{
    DWORD dwStart = GetTickCount();
    *pfExpired = FALSE;
    for (;;) {
        DWORD cbEvent = ReadPacket(pContext, pBuffer, cbBuffer, dwTimeout);
        if (cbEvent == 0) {
            return 0;
        }
        if (IsCommandComplete(pBuffer, cbEvent, wOpcode) ||
            (fStatusToo && IsCommandStatus(pBuffer, cbEvent, wOpcode))) {
            return cbEvent;
        }
        if (WaitExpired(dwStart, dwTimeout)) {
            *pfExpired = TRUE;
            return 0;
        }
    }
}

BOOL ExecuteCommand(HCI_CONTEXT* pContext, const BYTE* pCommand, LONG cbCommand,
                    DWORD dwTimeout)
{
    BYTE abEvent[EXECUTE_COMMAND_READ_SIZE];

    // The opcode is read from bytes 1-2; a shorter packet is no command.
    if (pCommand == NULL || cbCommand < 4) {
        NKDbgPrintfW(TEXT("ERROR: HCI!ExecuteCommand: Command packet too short (%d)\r\n"),
                     cbCommand);
        return FALSE;
    }
    WORD wOpcode = (WORD)(pCommand[1] | (pCommand[2] << 8));

    if (!WritePacket(pContext, pCommand, cbCommand, dwTimeout)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!ExecuteCommand: WritePacket type 0x%02x length %d failed\r\n"),
                     pCommand[0], cbCommand);
        return FALSE;
    }

    // Every other packet is consumed: it belongs to nobody while the
    // configuration owns the controller.
    BOOL fExpired = FALSE;
    if (ReadCommandAnswer(pContext, wOpcode, FALSE, abEvent, sizeof(abEvent), dwTimeout,
                          &fExpired) == 0) {
        if (fExpired) {
            NKDbgPrintfW(TEXT("ERROR: HCI!ExecuteCommand: No Command Complete for 0x%04x within %u ms\r\n"),
                         wOpcode, dwTimeout * EXECUTE_COMMAND_DEADLINE_FACTOR);
        } else {
            NKDbgPrintfW(TEXT("ERROR: HCI!ExecuteCommand: ReadPacket failed\r\n"));
        }
        return FALSE;
    }

    BYTE bStatus = abEvent[CC_OFFSET_STATUS];
    if (bStatus != 0) {
        NKDbgPrintfW(TEXT("WARN: HCI!ExecuteCommand: Command 0x%04x return status 0x%02x\r\n"),
                     wOpcode, bStatus);
        return FALSE;
    }
    return TRUE;
}
