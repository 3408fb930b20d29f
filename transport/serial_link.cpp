// Byte I/O on the controller's serial port. Only the dispatch thread calls
// these; WriteUart and ReadUart use the context's port, the dispatch thread
// the port it captured when it started.
#include "transport/handoff.h"

BOOL WriteUartPort(HANDLE hUart, const BYTE* pData, DWORD cbData)
{
    while (cbData > 0) {
        DWORD cbWritten = 0;
        if (!WriteFile(hUart, pData, cbData, &cbWritten, NULL)) {
            return FALSE;
        }
        // A close under way does not wait for a peer that holds the line.
        if (cbWritten == 0 && LinkPhase(SHARED_GET(g_dwLinkState)) == LINK_CLOSING) {
            return FALSE;
        }
        // A write time-out with nothing written is simply repeated: under
        // flow control the port takes the bytes once the peer is ready.
        if (cbWritten > cbData) {
            cbWritten = cbData;
        }
        pData += cbWritten;
        cbData -= cbWritten;
    }
    return TRUE;
}

BOOL ReadUartPort(HCI_CONTEXT* pContext, HANDLE hUart, BYTE* pData, DWORD cbData)
{
    while (cbData > 0) {
        DWORD cbRead = 0;
        if (!ReadFile(hUart, pData, cbData, &cbRead, NULL) || cbRead > cbData) {
            return FALSE;
        }
        if (cbRead > 0) {
            pData += cbRead;
            cbData -= cbRead;
            continue;
        }
        // Nothing buffered: wait for data, unless a restart is under way.
        // An empty mask means another thread changed the port's mask;
        // look at fRecovering again. A failed wait means the port itself
        // failed (closed, for one): give up rather than wait on it again.
        // A close under way gives up the packet too (frame/lifecycle.h).
        for (;;) {
            if (SHARED_GET(pContext->fRecovering) ||
                LinkPhase(SHARED_GET(g_dwLinkState)) == LINK_CLOSING) {
                return FALSE;
            }
            DWORD dwMask = 0;
            if (!WaitCommEvent(hUart, &dwMask, NULL)) {
                return FALSE;
            }
            if (dwMask != 0) {
                break;
            }
        }
    }
    return TRUE;
}

BOOL WriteUart(HCI_CONTEXT* pContext, const BYTE* pData, DWORD cbData)
{
    if (cbData == 0) {
        return TRUE;
    }
    return WriteUartPort((HANDLE)SHARED_GETP(pContext->hUart), pData, cbData);
}

BOOL ReadUart(HCI_CONTEXT* pContext, BYTE* pData, DWORD cbData)
{
    if (cbData == 0) {
        return TRUE;
    }
    return ReadUartPort(pContext, (HANDLE)SHARED_GETP(pContext->hUart), pData, cbData);
}

DWORD PowerUpUart(HANDLE hUart, DWORD dwPowerState)
{
    // The port's driver may write back into the state; that is dropped.
    DWORD dwState = dwPowerState;
    return (DWORD)DeviceIoControl(hUart, IOCTL_POWER_SET, NULL, 0, &dwState, sizeof(dwState),
                                  NULL, NULL);
}
