// The stream device QZV1: the device manager's ten entry points. Programs
// and the power manager reach the radio's power state, the test mode, the
// controller's address and the raw packet path through them.
#include "device/qzv_stream.h"
#include "hci/hci_transport.h"
#include "transport/transport.h"

#define QZV_DEVICE_CONTEXT 1u
#define QZV_NOT_SUPPORTED 0xFFFFFFFFu
// A stream write carries at most this many bytes, type byte included.
#define QZV_MAX_WRITE 259u
// D0, D1, D2 and D4; D3 is not supported.
#define QZV_SUPPORTED_STATES (DX_MASK(D0) | DX_MASK(D1) | DX_MASK(D2) | DX_MASK(D4))

// Callers' buffers carry no alignment promise: move words byte by byte.
static void CopyBytes(BYTE* pDest, const BYTE* pSrc, DWORD cb)
{
    for (DWORD i = 0; i < cb; i++) {
        pDest[i] = pSrc[i];
    }
}

static DWORD ReadWord(const BYTE* pBuffer)
{
    DWORD dw = 0;
    CopyBytes((BYTE*)&dw, pBuffer, sizeof(dw));
    return dw;
}

static void WriteWord(BYTE* pBuffer, DWORD dw)
{
    CopyBytes(pBuffer, (const BYTE*)&dw, sizeof(dw));
}

DWORD QZV_Init(LPCWSTR pszActiveKey, LPVOID pvBusContext)
{
    (void)pszActiveKey;
    (void)pvBusContext;
    return QZV_DEVICE_CONTEXT;
}

BOOL QZV_Deinit(DWORD dwDeviceContext)
{
    (void)dwDeviceContext;
    // The locks stay: a recovery thread may still take the power lock. The
    // unload deletes them.
    return TRUE;
}

DWORD QZV_Open(DWORD dwDeviceContext, DWORD dwAccess, DWORD dwShareMode)
{
    (void)dwAccess;
    (void)dwShareMode;
    return dwDeviceContext;
}

BOOL QZV_Close(DWORD dwOpenContext)
{
    (void)dwOpenContext;
    return TRUE;
}

DWORD QZV_Read(DWORD dwOpenContext, LPVOID pBuffer, DWORD cbBuffer)
{
    (void)dwOpenContext;
    (void)pBuffer;
    (void)cbBuffer;
    return QZV_NOT_SUPPORTED;
}

DWORD QZV_Seek(DWORD dwOpenContext, LONG lAmount, DWORD dwType)
{
    (void)dwOpenContext;
    (void)lAmount;
    (void)dwType;
    return QZV_NOT_SUPPORTED;
}

void QZV_PowerUp(DWORD dwDeviceContext)
{
    (void)dwDeviceContext;
}

void QZV_PowerDown(DWORD dwDeviceContext)
{
    (void)dwDeviceContext;
}

DWORD QZV_Write(DWORD dwOpenContext, LPCVOID pBuffer, DWORD cbBuffer)
{
    DWORD cbWritten = 0;

    (void)dwOpenContext;
    if (cbBuffer > QZV_MAX_WRITE || (pBuffer == NULL && cbBuffer != 0)) {
        return 0;
    }
    // g_WriteBuffer is shared by every writer: keep it until the dispatch
    // thread is done with this packet.
    EnterModuleLock(MODULE_LOCK_WRITE);
    CopyBytes(g_WriteBuffer, (const BYTE*)pBuffer, cbBuffer);
    if (!SHARED_GET(g_hci.opened) || !IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
        NKDbgPrintfW(TEXT("ERROR: QZV_Write:: BT Hardware Off \r\n"));
    } else if (WritePacket(&g_hci, g_WriteBuffer, (LONG)cbBuffer,
                           SHARED_GET(g_hci.DriverTimeout))) {
        cbWritten = cbBuffer;
    } else if (IsLinkAdmitting(SHARED_GET(g_dwLinkState))) {
        NKDbgPrintfW(TEXT("ERROR: QZV_Write:: WritePacket failed\r\n"));
    } else {
        // A close came first: the hardware is going off, nothing failed.
        NKDbgPrintfW(TEXT("ERROR: QZV_Write:: BT Hardware Off \r\n"));
    }
    LeaveModuleLock(MODULE_LOCK_WRITE);
    return cbWritten;
}

// The requests' work; each returns the error code of the request.

// The target build also wraps the copy to the caller's buffer and the size
// store in a structured exception handler, so that a bad pointer fails the
// request with 87 through the common exit; here the checks below stand in.
static DWORD PowerCapabilities(PBYTE pOutBuf, DWORD cbOutBuf, PDWORD pcbActualOut)
{
    POWER_CAPABILITIES caps;
    BYTE* pCaps = (BYTE*)&caps;

    if (pOutBuf == NULL || cbOutBuf < sizeof(caps) || pcbActualOut == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    for (DWORD i = 0; i < sizeof(caps); i++) {
        pCaps[i] = 0;
    }
    caps.DeviceDx = QZV_SUPPORTED_STATES;
    CopyBytes(pOutBuf, pCaps, sizeof(caps));
    *pcbActualOut = sizeof(caps);
    return ERROR_SUCCESS;
}

static DWORD PowerGet(PBYTE pOutBuf, DWORD cbOutBuf, PDWORD pcbActualOut)
{
    if (pcbActualOut != NULL) {
        *pcbActualOut = sizeof(DWORD);
    }
    if (pOutBuf == NULL || cbOutBuf < sizeof(DWORD)) {
        return ERROR_INVALID_PARAMETER;
    }
    WriteWord(pOutBuf, SHARED_GET(g_hci.dwPowerState));
    return ERROR_SUCCESS;
}

static DWORD PowerSet(PBYTE pOutBuf, DWORD cbOutBuf, PDWORD pcbActualOut)
{
    if (pcbActualOut != NULL) {
        *pcbActualOut = sizeof(DWORD);
    }
    if (pOutBuf == NULL || cbOutBuf < sizeof(DWORD)) {
        return ERROR_INVALID_PARAMETER;
    }
    HCI_SetPower(&g_hci, ReadWord(pOutBuf));
    return ERROR_SUCCESS;
}

// As for the capabilities: the target build guards the read of the state
// and the size store with a structured exception handler (a fault gives 87).
static DWORD PowerQuery(PBYTE pOutBuf, DWORD cbOutBuf, PDWORD pcbActualOut)
{
    if (pOutBuf == NULL || cbOutBuf != sizeof(DWORD) || pcbActualOut == NULL ||
        ReadWord(pOutBuf) > (DWORD)D4) {
        return ERROR_INVALID_PARAMETER;
    }
    *pcbActualOut = sizeof(DWORD);
    return ERROR_SUCCESS;
}

// The address text with its terminator, when the buffer holds both.
// The stack's reader may be noting a new address meanwhile: the text is
// read under the address lock, so it is never half old, half new.
static DWORD AddressText(PBYTE pOutBuf, DWORD cbOutBuf)
{
    DWORD dwResult = ERROR_SUCCESS;

    EnterModuleLock(MODULE_LOCK_ADDRESS);
    DWORD cbText = (DWORD)((wcslen(g_szBdAddr) + 1) * sizeof(WCHAR));
    if (pOutBuf == NULL || cbOutBuf < cbText) {
        dwResult = ERROR_INVALID_PARAMETER;
    } else {
        CopyBytes(pOutBuf, (const BYTE*)g_szBdAddr, cbText);
    }
    LeaveModuleLock(MODULE_LOCK_ADDRESS);
    return dwResult;
}

// Test mode: a close by the stack then leaves the hardware running.
// Switching it off while the connection is open does the skipped close,
// with the flag cleared first so that the close is a full one.
static void SetTestMode(DWORD dwEnable)
{
    DWORD dwTestMode = SHARED_GET(g_bTestMode);
    DWORD dwOpened = SHARED_GET(g_hci.opened);

    NKDbgPrintfW(TEXT("QZV_IOControl:: bEnable=%d, g_bTestMode=%d, g_hci.opened=%d \r\n"),
                 dwEnable, dwTestMode, dwOpened);
    if (dwEnable == 0 && dwTestMode != 0 && dwOpened != 0) {
        NKDbgPrintfW(TEXT("QZV_IOControl:: Calling HCI_CloseConnection \r\n"));
        SHARED_SET(g_bTestMode, 0);
        HCI_CloseConnection();
    }
    SHARED_SET(g_bTestMode, dwEnable);
}

BOOL QZV_IOControl(DWORD dwOpenContext, DWORD dwCode, PBYTE pInBuf, DWORD cbInBuf,
                   PBYTE pOutBuf, DWORD cbOutBuf, PDWORD pcbActualOut)
{
    DWORD dwError = ERROR_INVALID_PARAMETER;

    (void)dwOpenContext;
    switch (dwCode) {
    case IOCTL_POWER_CAPABILITIES:
        dwError = PowerCapabilities(pOutBuf, cbOutBuf, pcbActualOut);
        break;
    case IOCTL_POWER_GET:
        dwError = PowerGet(pOutBuf, cbOutBuf, pcbActualOut);
        break;
    case IOCTL_POWER_SET:
        dwError = PowerSet(pOutBuf, cbOutBuf, pcbActualOut);
        break;
    case IOCTL_POWER_QUERY:
        dwError = PowerQuery(pOutBuf, cbOutBuf, pcbActualOut);
        break;
    case IOCTL_QZV_TEST_MODE:
        // The flag is read from the buffer, so four bytes must be there.
        // This request leaves the last error alone when it succeeds.
        if (pInBuf != NULL && cbInBuf >= sizeof(DWORD)) {
            SetTestMode(ReadWord(pInBuf));
            return TRUE;
        }
        break;
    case IOCTL_QZV_BD_ADDR:
        dwError = AddressText(pOutBuf, cbOutBuf);
        break;
    default:
        dwError = ERROR_NOT_SUPPORTED;
        break;
    }
    SetLastError(dwError);
    return dwError == ERROR_SUCCESS;
}
