// StartScript: the controller's configuration after every HCI Reset:
// version query, init script chosen by the LMP subversion, vendor commands.

#include "init/init.h"
#include "transport/transport.h"

#define HCI_EVENT_COMMAND_COMPLETE 0x0E
// Room for any event: one that is not the reply is read whole and skipped.
#define VERSION_REPLY_SIZE EXECUTE_COMMAND_READ_SIZE
#define READ_LOCAL_VERSION_OPCODE 0x1001
#define VERSION_MIN_PARAMS 12
#define VERSION_MIN_LENGTH 15  // type, event code, length, 12 parameters
#define VERSION_OFFSET_MANUFACTURER 11
#define VERSION_OFFSET_LMP_SUBVERSION 13
#define MANUFACTURER_QZV 13
#define POWER_TABLES 3
#define POWER_VALUES 16
#define POWER_VECTOR_FIRST_VALUE 5
#define SCRIPT_PAUSE_AFTER_RUN 3

// The query's answer (its status is not looked at) must come from a
// controller of manufacturer 13.
static BOOL IsVersionReply(const BYTE* pReply, DWORD cbReply)
{
    if (cbReply < VERSION_MIN_LENGTH || pReply[0] != HCI_PACKET_EVENT ||
        pReply[1] != HCI_EVENT_COMMAND_COMPLETE || pReply[2] < VERSION_MIN_PARAMS) {
        return FALSE;
    }
    WORD wManufacturer = (WORD)(pReply[VERSION_OFFSET_MANUFACTURER] |
                                (pReply[VERSION_OFFSET_MANUFACTURER + 1] << 8));
    return wManufacturer == MANUFACTURER_QZV;
}

// Reads the controller's version and runs the init script it names.
static BOOL RunVersionScript(HCI_CONTEXT* pContext, DWORD dwTimeout)
{
    static const BYTE abReadLocalVersion[4] = {0x01, 0x01, 0x10, 0x00};
    BYTE abReply[VERSION_REPLY_SIZE];
    WCHAR szName[SCRIPT_NAME_CHARS];

    if (!WritePacket(pContext, abReadLocalVersion, sizeof(abReadLocalVersion), dwTimeout)) {
        return FALSE;
    }
    // Only the query's own answer is its reply: a packet that belongs to
    // another command is consumed, never taken for it.
    BOOL fExpired = FALSE;
    DWORD cbReply = ReadCommandAnswer(pContext, READ_LOCAL_VERSION_OPCODE, TRUE, abReply,
                                      sizeof(abReply), dwTimeout, &fExpired);
    if (fExpired) {
        NKDbgPrintfW(TEXT("ERROR: HCI!StartScript: No answer to Read Local Version within %u ms\r\n"),
                     dwTimeout * EXECUTE_COMMAND_DEADLINE_FACTOR);
    }
    if (cbReply == 0 || !IsVersionReply(abReply, cbReply)) {
        return FALSE;
    }
    WORD wLmpSubversion = (WORD)(abReply[VERSION_OFFSET_LMP_SUBVERSION] |
                                 (abReply[VERSION_OFFSET_LMP_SUBVERSION + 1] << 8));
    if (!FormatScriptName(pContext->Script, wLmpSubversion, szName)) {
        return FALSE;
    }
    return RunScript(pContext, szName);
}

// Up to three power vectors; a table whose first entry is 0 is not sent.
static BOOL ConfigureOutputPower(HCI_CONTEXT* pContext, DWORD dwTimeout)
{
    const DWORD* apTables[POWER_TABLES] = {pContext->PowerGFSK, pContext->PowerEDR2,
                                           pContext->PowerEDR3};
    for (DWORD iTable = 0; iTable < POWER_TABLES; iTable++) {
        const DWORD* pTable = apTables[iTable];
        if (pTable[0] == 0) {
            continue;
        }
        for (DWORD i = 0; i < POWER_VALUES; i++) {
            g_PowerVectorCmd[POWER_VECTOR_FIRST_VALUE + i] = (BYTE)(pTable[i] & 0xFF);
        }
        if (!ExecuteCommand(pContext, g_PowerVectorCmd, sizeof(g_PowerVectorCmd), dwTimeout)) {
            NKDbgPrintfW(TEXT("ERROR: QZV_Write:: Output Power WritePacket failed\r\n"));
            return FALSE;
        }
        NKDbgPrintfW(TEXT("QZV4871: Output Power %d Configured\r\n"), iTable + 1);
    }
    return TRUE;
}

BOOL StartScript(HCI_CONTEXT* pContext)
{
    DWORD dwTimeout = SHARED_GET(pContext->DriverTimeout);

    if (!RunVersionScript(pContext, dwTimeout)) {
        return FALSE;
    }
    Sleep(SCRIPT_PAUSE_AFTER_RUN);

    if (!ExecuteCommand(pContext, g_CodecConfigCmd, sizeof(g_CodecConfigCmd), dwTimeout)) {
        NKDbgPrintfW(TEXT("ERROR: QZV_Write:: PCM WritePacket failed\r\n"));
        return FALSE;
    }
    NKDbgPrintfW(TEXT("QZV4871: PCM settings Succeeded\r\n"));

    if (pContext->WakeUpOnStart == 1) {
        if (!ExecuteCommand(pContext, g_SleepConfigCmd, sizeof(g_SleepConfigCmd), dwTimeout)) {
            NKDbgPrintfW(TEXT("ERROR: QZV_Write:: Power Save WritePacket failed\r\n"));
            return FALSE;
        }
        NKDbgPrintfW(TEXT("QZV4871: Power Save Disabled\r\n"));
    }
    return ConfigureOutputPower(pContext, dwTimeout);
}
