// RunScript: executes an init script file of the \Windows folder, action by
// action, on the caller's thread. Actions already carried out stay done.
#include <stdio.h>

#include "init/init.h"
#include "transport/transport.h"

// The DCB's flag bits as bits of its flags word at offset 8: fOutxCtsFlow
// is bit 2, fRtsControl bits 12-13.
#define DCB_FLAGS_HANDSHAKE 0x2004u  // fOutxCtsFlow 1, RTS_CONTROL_HANDSHAKE
#define DCB_FLAGS_RTS_ENABLE 0x1000u  // RTS_CONTROL_ENABLE
#define DCB_FLAGS_WORD 2
#define SCRIPT_DCB_LENGTH 28
#define SCRIPT_FLOW_NONE 0
#define SCRIPT_FLOW_HARDWARE 1

typedef char DcbHasTargetSize[sizeof(DCB) == SCRIPT_DCB_LENGTH ? 1 : -1];

// The DCB seen as its seven words, so the flag bits change as one word.
typedef union _SCRIPT_DCB {
    DCB dcb;
    DWORD adw[SCRIPT_DCB_LENGTH / sizeof(DWORD)];
} SCRIPT_DCB;

static BOOL RunScriptAtDepth(HCI_CONTEXT* pContext, LPCWSTR pszFileName, DWORD dwDepth);

static DWORD ReadLittleEndian32(const BYTE* pb)
{
    return (DWORD)pb[0] | ((DWORD)pb[1] << 8) | ((DWORD)pb[2] << 16) | ((DWORD)pb[3] << 24);
}

static BOOL IsSeparator(WCHAR ch)
{
    return ch == '\\' || ch == '/';
}

BOOL IsSafeScriptName(LPCWSTR pszName)
{
    if (pszName == NULL || pszName[0] == 0) {
        return FALSE;
    }
    // Component by component: none empty (so no leading, doubled or
    // trailing separator: the name stays relative), none "." alone, no "..",
    // no drive or stream, no control character.
    DWORD cchComponent = 0;
    for (DWORD i = 0;; i++) {
        WCHAR ch = pszName[i];
        if (ch == 0 || IsSeparator(ch)) {
            if (cchComponent == 0 || (cchComponent == 1 && pszName[i - 1] == '.')) {
                return FALSE;
            }
            if (ch == 0) {
                return TRUE;
            }
            cchComponent = 0;
            continue;
        }
        if (ch == ':' || ch < 0x20 || (ch == '.' && pszName[i + 1] == '.')) {
            return FALSE;
        }
        cchComponent++;
    }
}

// ACTION_SEND_PACKET: the reply is read back into the same buffer; its
// status is not looked at. A command's reply is its own Command Complete or
// Command Status (packets in between are consumed, never taken for it);
// for any other packet the next packet is.
static BOOL SendScriptPacket(HCI_CONTEXT* pContext, BYTE* pbBuffer, DWORD cbParams)
{
    DWORD dwTimeout = SHARED_GET(pContext->DriverTimeout);
    BOOL fCommand = cbParams >= 4 && pbBuffer[0] == HCI_PACKET_COMMAND;
    WORD wOpcode = fCommand ? (WORD)(pbBuffer[1] | (pbBuffer[2] << 8)) : 0;
    if (!WritePacket(pContext, pbBuffer, (LONG)cbParams, dwTimeout)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed write HCI packet to Bluetooth device\r\n"));
        return FALSE;
    }
    BOOL fExpired = FALSE;
    DWORD cbReply = fCommand ? ReadCommandAnswer(pContext, wOpcode, TRUE, pbBuffer,
                                                 SCRIPT_MAX_PARAMS, dwTimeout, &fExpired)
                             : ReadPacket(pContext, pbBuffer, SCRIPT_MAX_PARAMS, dwTimeout);
    if (fExpired) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: No answer to command 0x%04x within %u ms\r\n"),
                     wOpcode, dwTimeout * EXECUTE_COMMAND_DEADLINE_FACTOR);
        return FALSE;
    }
    if (cbReply == 0) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed read HCI packet from Bluetooth device\r\n"));
        return FALSE;
    }
    return TRUE;
}

// ACTION_SERIAL_PORT: baud rate and flow control; SetCommState is called
// even when both are kept.
static BOOL SetScriptSerialPort(HCI_CONTEXT* pContext, const BYTE* pbParams, DWORD cbParams)
{
    SCRIPT_DCB port = {};
    HANDLE hUart = SHARED_GETP(pContext->hUart);

    if (cbParams < 8) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Parameters for ACTION_SERIAL_PORT too small (%d)\r\n"),
                     cbParams);
        return FALSE;
    }
    DWORD dwBaudRate = ReadLittleEndian32(pbParams);
    DWORD dwFlow = ReadLittleEndian32(pbParams + 4);

    port.dcb.DCBlength = SCRIPT_DCB_LENGTH;
    if (!GetCommState(hUart, &port.dcb)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed get serial port parameters\r\n"));
        return FALSE;
    }
    if (dwBaudRate != SCRIPT_KEEP_VALUE) {
        NKDbgPrintfW(TEXT("HCI_OpenConnection@HCI> PORT: %s, BAUD: %d \r\n"),
                     pContext->Name != NULL ? pContext->Name : TEXT(""), dwBaudRate);
        port.dcb.BaudRate = dwBaudRate;
    }
    switch (dwFlow) {
    case SCRIPT_FLOW_NONE:
        port.adw[DCB_FLAGS_WORD] &= ~DCB_FLAGS_HANDSHAKE;
        port.adw[DCB_FLAGS_WORD] |= DCB_FLAGS_RTS_ENABLE;
        break;
    case SCRIPT_FLOW_HARDWARE:
        port.adw[DCB_FLAGS_WORD] &= ~DCB_FLAGS_RTS_ENABLE;
        port.adw[DCB_FLAGS_WORD] |= DCB_FLAGS_HANDSHAKE;
        break;
    default:
        break;  // any other mode leaves flow control as it is
    }
    if (!SetCommState(hUart, &port.dcb)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed set serial port parameters\r\n"));
        return FALSE;
    }
    return TRUE;
}

// ACTION_PAUSE. A pause of INFINITE would block the stack's read thread, and
// with it every later reset, for good: it is refused.
static BOOL PauseScript(const BYTE* pbParams, DWORD cbParams)
{
    if (cbParams < 4) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Parameters for ACTION_PAUSE too small (%d)\r\n"),
                     cbParams);
        return FALSE;
    }
    DWORD dwMilliseconds = ReadLittleEndian32(pbParams);
    if (dwMilliseconds == SCRIPT_PAUSE_FOREVER) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: ACTION_PAUSE without end (0x%08x) refused\r\n"),
                     dwMilliseconds);
        return FALSE;
    }
    Sleep(dwMilliseconds);
    return TRUE;
}

// ACTION_NESTED_SCRIPT: the 8-bit name, NUL within the parameters, is
// widened behind them (at the next even offset, so the wide name is
// aligned) and run one level deeper.
static BOOL RunNestedScript(HCI_CONTEXT* pContext, BYTE* pbBuffer, DWORD cbParams, DWORD dwDepth)
{
    DWORD cchName = 0;
    while (cchName < cbParams && pbBuffer[cchName] != 0) {
        cchName++;
    }
    if (cchName == cbParams) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Nested script name not terminated within %d parameter bytes\r\n"),
                     cbParams);
        return FALSE;
    }
    DWORD dwOffset = (cbParams + 1) & ~1u;
    DWORD cchRoom = (SCRIPT_MAX_PARAMS - dwOffset) / sizeof(WCHAR);
    WCHAR* pszWide = (WCHAR*)(pbBuffer + dwOffset);
    // The room is checked first, so the formatter always has a cell left
    // for the terminator.
    if (cchName + 1 > cchRoom || _snwprintf(pszWide, cchRoom, TEXT("%hs"), (const char*)pbBuffer) < 0) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Nested script name of %d characters does not fit behind %d parameter bytes\r\n"),
                     cchName, cbParams);
        return FALSE;
    }
    return RunScriptAtDepth(pContext, pszWide, dwDepth + 1);
}

static BOOL RunAction(HCI_CONTEXT* pContext, WORD wType, BYTE* pbBuffer, DWORD cbParams,
                      DWORD dwDepth)
{
    switch (wType) {
    case ACTION_SEND_PACKET:
        return SendScriptPacket(pContext, pbBuffer, cbParams);
    case ACTION_SERIAL_PORT:
        return SetScriptSerialPort(pContext, pbBuffer, cbParams);
    case ACTION_PAUSE:
        return PauseScript(pbBuffer, cbParams);
    case ACTION_NESTED_SCRIPT:
        return RunNestedScript(pContext, pbBuffer, cbParams, dwDepth);
    default:
        return TRUE;  // other types: parameters read and skipped
    }
}

// Header, magic and the actions up to the end of the file.
static BOOL RunScriptFile(HCI_CONTEXT* pContext, HANDLE hFile, BYTE* pbBuffer, DWORD dwDepth)
{
    BYTE abHeader[SCRIPT_HEADER_SIZE];
    BYTE abAction[SCRIPT_ACTION_SIZE];
    DWORD cbRead = 0;

    if (!ReadFile(hFile, abHeader, sizeof(abHeader), &cbRead, NULL) || cbRead < sizeof(abHeader)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed read header from script file\r\n"));
        return FALSE;
    }
    DWORD dwMagic = ReadLittleEndian32(abHeader);
    if (dwMagic != SCRIPT_MAGIC) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Script magic number/cookie %08x doesn't match\r\n"),
                     dwMagic);
        return FALSE;
    }
    for (;;) {
        if (!ReadFile(hFile, abAction, sizeof(abAction), &cbRead, NULL)) {
            NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed read action from script file\r\n"));
            return FALSE;
        }
        if (cbRead < sizeof(abAction)) {
            return TRUE;  // end of the script; 1 to 3 trailing bytes are ignored
        }
        WORD wType = (WORD)(abAction[0] | (abAction[1] << 8));
        DWORD cbParams = (DWORD)(abAction[2] | (abAction[3] << 8));
        if (cbParams > SCRIPT_MAX_PARAMS) {
            NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Action parameters size too big (%d)\r\n"),
                         cbParams);
            return FALSE;
        }
        if (!ReadFile(hFile, pbBuffer, cbParams, &cbRead, NULL) || cbRead < cbParams) {
            NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed read action parameters (read %d from %d)\r\n"),
                         cbRead, cbParams);
            return FALSE;
        }
        if (!RunAction(pContext, wType, pbBuffer, cbParams, dwDepth)) {
            return FALSE;
        }
    }
}

static BOOL RunScriptAtDepth(HCI_CONTEXT* pContext, LPCWSTR pszFileName, DWORD dwDepth)
{
    // Path first, then each action's parameters, the reply of a send and the
    // widened name of a nested script. WCHARs, so that the names are aligned.
    WCHAR szBuffer[SCRIPT_MAX_PARAMS / sizeof(WCHAR)];

    if (dwDepth > SCRIPT_MAX_DEPTH) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Script '%s' nested deeper than %d levels\r\n"),
                     pszFileName, SCRIPT_MAX_DEPTH);
        return FALSE;
    }
    if (!IsSafeScriptName(pszFileName)) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Script name '%s' does not name a file of the Windows folder\r\n"),
                     pszFileName != NULL ? pszFileName : TEXT(""));
        return FALSE;
    }
    // 259 characters and the terminator: the formatter leaves a path that
    // exactly fills its bound unterminated, so the last cell is set here.
    if (_snwprintf(szBuffer, sizeof(szBuffer) / sizeof(WCHAR) - 1, TEXT("Windows\\%s"), pszFileName) < 0) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed extend file name '%s'\r\n"), pszFileName);
        return FALSE;
    }
    szBuffer[sizeof(szBuffer) / sizeof(WCHAR) - 1] = 0;
    HANDLE hFile = CreateFileW(szBuffer, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        NKDbgPrintfW(TEXT("ERROR: HCI!RunScript: Failed open script file name '%s'\r\n"), szBuffer);
        return FALSE;
    }
    BOOL fResult = RunScriptFile(pContext, hFile, (BYTE*)szBuffer, dwDepth);
    CloseHandle(hFile);
    return fResult;
}

BOOL RunScript(HCI_CONTEXT* pContext, LPCWSTR pszFileName)
{
    return RunScriptAtDepth(pContext, pszFileName, 1);
}
