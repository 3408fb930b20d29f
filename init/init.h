// Controller initialisation: commands awaited to their completion, the
// init script runner and the configuration after each HCI Reset.
#pragma once

#include "frame/hci_context.h"

// Script file format.
#define SCRIPT_MAGIC 0x42535442u  // "BTSB"
#define SCRIPT_HEADER_SIZE 32
#define SCRIPT_MAX_PARAMS 520

#define ACTION_SEND_PACKET 1
#define ACTION_SERIAL_PORT 3
#define ACTION_PAUSE 4
#define ACTION_NESTED_SCRIPT 5

BOOL ExecuteCommand(HCI_CONTEXT* pContext, const BYTE* pCommand, LONG cbCommand,
                    DWORD dwTimeout);
BOOL RunScript(HCI_CONTEXT* pContext, LPCWSTR pszFileName);
BOOL StartScript(HCI_CONTEXT* pContext);

// Vendor command templates, complete H4 command packets.
extern BYTE g_CodecConfigCmd[38];
extern BYTE g_SleepConfigCmd[13];
extern BYTE g_PowerVectorCmd[24];
