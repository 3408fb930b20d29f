// The UART transport engine: byte I/O, the dispatch thread, the request
// hand-off and the recovery thread. WritePacket, ReadPacket and
// ExecuteRequest are the only way for any thread but the dispatch thread to
// exchange bytes with the controller.
#pragma once

#include "frame/hci_context.h"

// Request codes (dwRequestType).
#define REQUEST_WRITE_PACKET 1
#define REQUEST_CANCEL_READ 4

// Sleep states (dwSleepState).
#define SLEEP_STATE_ASLEEP 0
#define SLEEP_STATE_WAKING 1
#define SLEEP_STATE_AWAKE 3

// H4 packet types.
#define HCI_PACKET_COMMAND 0x01
#define HCI_PACKET_ACL 0x02
#define HCI_PACKET_SCO 0x03
#define HCI_PACKET_EVENT 0x04

// Largest packets the hand-off carries, type byte included: a write of the
// stack's largest packet, and the largest packet a controller can frame
// (ACL: 4-byte header, 16-bit length).
#define TRANSPORT_MAX_WRITE_PACKET (1 + 65536)
#define TRANSPORT_MAX_READ_PACKET (1 + 4 + 65535)

// Sleep-protocol bytes.
#define HCI_GO_TO_SLEEP_IND 0x30
#define HCI_GO_TO_SLEEP_ACK 0x31
#define HCI_WAKE_UP_IND 0x32
#define HCI_WAKE_UP_ACK 0x33

// Serial link (dispatch thread only).
BOOL WriteUart(HCI_CONTEXT* pContext, const BYTE* pData, DWORD cbData);
BOOL ReadUart(HCI_CONTEXT* pContext, BYTE* pData, DWORD cbData);
DWORD PowerUpUart(HANDLE hUart, DWORD dwPowerState);

// Thread routines; the argument is &g_hci.
DWORD WINAPI DispatchThread(LPVOID pvContext);
DWORD WINAPI RecoveryThread(LPVOID pvContext);

// Request hand-off.
BOOL ExecuteRequest(HCI_CONTEXT* pContext, DWORD dwRequest);
BOOL WritePacket(HCI_CONTEXT* pContext, const BYTE* pData, LONG cbData, DWORD dwTimeout);
DWORD ReadPacket(HCI_CONTEXT* pContext, BYTE* pBuffer, DWORD cbBuffer, DWORD dwTimeout);
// The stack's read (HCI_ReadPacket): as ReadPacket; when the packet is the
// Command Complete of an HCI Reset, *pfConfigure is set and the calling
// thread owns the controller for the configuration until it calls
// EndConfiguration (transport/handoff.h).
DWORD ReadStackPacket(HCI_CONTEXT* pContext, BYTE* pBuffer, DWORD cbBuffer, DWORD dwTimeout,
                      BOOL* pfConfigure);
void EndConfiguration(HCI_CONTEXT* pContext);
// A delivered packet (type byte first) that is an HCI Reset's Command
// Complete.
BOOL IsResetComplete(const BYTE* pPacket, DWORD cbPacket);

// Sets fRecovering and starts a recovery thread (its handle closed at once).
// Its callers first win the link's move to FAILED (frame/lifecycle.h).
void StartRecovery(HCI_CONTEXT* pContext);

// For HCI_CloseConnection. ReleaseWaiters ends the waits of the callers of
// WritePacket (result TRUE), ReadPacket (the packet delivered to it, else 0)
// and ExecuteRequest that are blocked at the time of the call; a bare
// SetEvent on their events is taken for a stale signal and waited past.
// WakeDispatchThread, called after fStopThread has been set and before the
// port is closed, ends a dispatch thread that waits for a reader's buffer,
// retires it for good (it never touches a later connection) and releases
// the waiters once more. Both accept null events and no running thread.
void ReleaseWaiters(HCI_CONTEXT* pContext);
void WakeDispatchThread(HCI_CONTEXT* pContext);
