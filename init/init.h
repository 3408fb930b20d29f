// Controller initialisation: commands awaited to their completion, the
// init script runner and the configuration after each HCI Reset.
#pragma once

#include "frame/hci_context.h"
#include "init/script_format.h"

// ExecuteCommand gives up when unrelated packets keep arriving for this many
// of its time-outs without the awaited Command Complete among them.
#define EXECUTE_COMMAND_DEADLINE_FACTOR 4

// Capacity offered to each read by ExecuteCommand: the largest H4 event
// (258 bytes) fits.
#define EXECUTE_COMMAND_READ_SIZE 259

// Capacity of the script name that StartScript builds, terminator included.
#define SCRIPT_NAME_CHARS 64

BOOL ExecuteCommand(HCI_CONTEXT* pContext, const BYTE* pCommand, LONG cbCommand,
                    DWORD dwTimeout);
// Reads until the answer to wOpcode has come: its Command Complete, or with
// fStatusToo its Command Status as well; every other packet is consumed, so
// that the configuration never takes another command's answer. The answer's
// length; 0 when a read failed, or (*pfExpired) when unrelated packets kept
// coming for EXECUTE_COMMAND_DEADLINE_FACTOR time-outs.
DWORD ReadCommandAnswer(HCI_CONTEXT* pContext, WORD wOpcode, BOOL fStatusToo, BYTE* pBuffer,
                        DWORD cbBuffer, DWORD dwTimeout, BOOL* pfExpired);
BOOL RunScript(HCI_CONTEXT* pContext, LPCWSTR pszFileName);
BOOL StartScript(HCI_CONTEXT* pContext);

// A script name must name a file inside the \Windows folder: relative, its
// subfolders parted by '\' or '/', no empty or "." component, no "..", no
// drive.
BOOL IsSafeScriptName(LPCWSTR pszName);
// The `Script` pattern may hold up to three integer conversions
// (%[flags][width][.precision][h|l] with d i u o x X; flags of "-+ #0",
// width and precision of up to two digits) and "%%", nothing else.
BOOL IsScriptPatternValid(LPCWSTR pszPattern);
// Builds the script name from the pattern and the LMP subversion into
// pszName (SCRIPT_NAME_CHARS); FALSE, logged, when the pattern is refused or
// the name does not fit.
BOOL FormatScriptName(LPCWSTR pszPattern, WORD wLmpSubversion, LPWSTR pszName);

// Vendor command templates, complete H4 command packets.
extern BYTE g_CodecConfigCmd[38];
extern BYTE g_SleepConfigCmd[13];
extern BYTE g_PowerVectorCmd[24];
