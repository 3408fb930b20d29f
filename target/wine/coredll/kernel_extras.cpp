// The target's own kernel calls: debug output (to the harness, as UTF-8
// lines), thread priorities 0-255, event data, the board's model and
// revision, the event log and the device key.
#include <cstdarg>
#include <cstdio>
#include <map>

#include "coredll.h"

namespace coredll {
namespace {

// The low byte comes first in memory, so the word is stored as 34 34 32 30, the four characters in
// reading order.
constexpr DWORD kModel = 0x30323434;  // "4420"
constexpr DWORD kHardwareRevision = 2;

// Guards both maps below. Their accessors and EventKey take no lock themselves, so the caller must
// hold this one.
Lock& EventLock()
{
    static Lock lock;
    return lock;
}

// Event data by event: a named event by its name (every handle of it sees
// the same word), an unnamed one by its handle.
std::map<std::wstring, DWORD>& EventData()
{
    static std::map<std::wstring, DWORD> data;
    return data;
}

std::map<HANDLE, std::wstring>& EventNames()
{
    static std::map<HANDLE, std::wstring> names;
    return names;
}

// The prefixes keep the two sorts of key apart: an event named "12" is "name:12", while an unnamed
// one with handle value 12 is "handle:12".
std::wstring EventKey(HANDLE h)
{
    auto it = EventNames().find(h);
    return it != EventNames().end() ? L"name:" + it->second
                                    : L"handle:" + std::to_wstring(reinterpret_cast<ULONG_PTR>(h));
}

// Passes the handle through unchanged. A failed call or an unnamed event leaves no entry, and
// EventKey then falls back to the handle's value.
HANDLE NoteEvent(HANDLE h, LPCWSTR pszName)
{
    if (h != nullptr && pszName != nullptr) {
        Hold hold(EventLock());
        EventNames()[h] = pszName;
    }
    return h;
}

// CE levels 248-255 are the eight Win32 levels; anything above them in
// urgency is time-critical.
int Win32Priority(int nPriority)
{
    static const int kLevels[8] = {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST,
                                   THREAD_PRIORITY_ABOVE_NORMAL,  THREAD_PRIORITY_NORMAL,
                                   THREAD_PRIORITY_BELOW_NORMAL,  THREAD_PRIORITY_LOWEST,
                                   THREAD_PRIORITY_LOWEST,        THREAD_PRIORITY_IDLE};
    // 248 takes entry 0, 251 entry 3 (normal) and 255 entry 7 (idle); 253 and 254 both become
    // lowest. The caller must have ruled out values above 255, which would index past the table.
    return nPriority < 248 ? THREAD_PRIORITY_TIME_CRITICAL : kLevels[nPriority - 248];
}

}  // namespace

// Play_CloseHandle calls this before the real close, for each handle that is not in the device
// table, so handles that are no events come here too and simply match nothing.
void EventClosing(HANDLE h)
{
    Hold hold(EventLock());
    auto it = EventNames().find(h);
    if (it == EventNames().end()) {
        // Windows may reuse the handle value, and a new unnamed event must not inherit the old
        // word. For a named event only this handle's entry goes; the word stays under the name for
        // its other handles.
        EventData().erase(EventKey(h));
    } else {
        EventNames().erase(it);
    }
}

}  // namespace coredll

using namespace coredll;

extern "C" HANDLE WINAPI Play_CreateEventW(LPSECURITY_ATTRIBUTES pAttributes, BOOL bManualReset,
                                           BOOL bInitialState, LPCWSTR pszName)
{
    return NoteEvent(::CreateEventW(pAttributes, bManualReset, bInitialState, pszName), pszName);
}

extern "C" HANDLE WINAPI Play_OpenEventW(DWORD dwAccess, BOOL bInherit, LPCWSTR pszName)
{
    return NoteEvent(::OpenEventW(dwAccess, bInherit, pszName), pszName);
}

extern "C" BOOL WINAPI SetEventData(HANDLE hEvent, DWORD dwData)
{
    Hold hold(EventLock());
    // Only stores the word: the event is not signalled here, and a later call replaces the value.
    EventData()[EventKey(hEvent)] = dwData;
    return TRUE;
}

extern "C" DWORD WINAPI GetEventData(HANDLE hEvent)
{
    Hold hold(EventLock());
    // An event whose data was never set reads as 0.
    auto it = EventData().find(EventKey(hEvent));
    return it == EventData().end() ? 0 : it->second;
}

extern "C" void WINAPIV NKDbgPrintfW(LPCWSTR pszFormat, ...)
{
    wchar_t line[1024];
    va_list args;
    va_start(args, pszFormat);
    // _vsnwprintf writes no terminator when the text fills the limit, so the last element is kept
    // free and set to zero below.
    _vsnwprintf(line, 1023, pszFormat, args);
    va_end(args);
    line[1023] = 0;
    std::string text = ToUtf8(line);
    // Say ends the line itself, so "ready\r\n" must arrive as "dbg: ready" without an empty line
    // after it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    Say("dbg: " + text);
}

extern "C" BOOL WINAPI CeSetThreadPriority(HANDLE hThread, int nPriority)
{
    // This check keeps Win32Priority's index within its eight entries.
    if (nPriority < 0 || nPriority > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetThreadPriority(hThread, Win32Priority(nPriority));
}

extern "C" BOOL WINAPI KernelIoControl(DWORD dwCode, LPVOID, DWORD, LPVOID pOut, DWORD cbOut,
                                       LPDWORD pcbReturned)
{
    DWORD dwValue;
    switch (dwCode) {
    case IOCTL_HAL_QUERY_MODEL:
        dwValue = kModel;
        break;
    case IOCTL_HAL_QUERY_HW_REVISION:
        dwValue = kHardwareRevision;
        break;
    default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Checked after the code, so an unknown request reports ERROR_NOT_SUPPORTED whatever its
    // buffer.
    if (pOut == nullptr || cbOut < sizeof dwValue) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *static_cast<DWORD*>(pOut) = dwValue;
    if (pcbReturned != nullptr) {
        *pcbReturned = sizeof dwValue;
    }
    return TRUE;
}

extern "C" void WINAPI CeLogData(BOOL, WORD wID, PVOID pData, WORD wLen, DWORD, DWORD, WORD, BOOL)
{
    std::string hex;
    const BYTE* p = static_cast<const BYTE*>(pData);
    char digits[4];
    // Two digits per byte, so 0A FF becomes "0aff"; a null pointer gives an empty dump whatever
    // the length.
    for (WORD i = 0; p != nullptr && i < wLen; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", p[i]);
        hex += digits;
    }
    Say("celog " + std::to_string(wID) + " " + hex);
}

extern "C" HKEY WINAPI OpenDeviceKey(LPCWSTR)
{
    // The stack loads the transport, not the device manager: no active key.
    return nullptr;
}
