// Shared pieces of the test coredll: a lock, the line to the harness, and
// the table of handles this library made or watches.
#pragma once

#include <windows.h>

#include <string>

namespace coredll {

// A critical section held for one scope (the win32 thread model of the
// toolchain has no std::mutex).
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void Enter() { EnterCriticalSection(&m_cs); }
    void Leave() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class Hold {
public:
    explicit Hold(Lock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~Hold() { m_lock.Leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Lock& m_lock;
};

// One line to the harness on standard output. Ask also waits for the
// harness's one-line answer on standard input when a harness is attached
// (QZV_WINE_HARNESS set); it returns that answer, or "" without one.
void Say(const std::string& line);
std::string Ask(const std::string& line);

std::string ToUtf8(const wchar_t* psz);

// What a handle of CreateFileW stands for.
enum class Kind { kNone, kGpio, kStack, kSerial };
void Remember(HANDLE h, Kind kind);
Kind KindOf(HANDLE h);
void Forget(HANDLE h);

// Device-control requests of the devices this library plays.
BOOL GpioControl(DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut);
BOOL StackControl(DWORD dwCode, LPVOID pIn, DWORD cbIn);

// The serial port's wait, for the handle's close to end it.
void SerialClosing(HANDLE h);

}  // namespace coredll

namespace coredll {

// Event data lives with the event, not with one handle of it.
void EventClosing(HANDLE h);

// One line "wine: ..." the first time a difference of Wine shows.
void NoteOnce(const char* key, const std::string& line);

}  // namespace coredll

// The calls played here, exported under the Win32 names (coredll.def).
extern "C" {
// The stack's handling of "card" on BTD0: (0 stop, 1 start), set by the
// program that plays the stack; nonzero when done.
typedef BOOL(WINAPI* Play_StackServiceFn)(DWORD dwStart);
void WINAPI Play_SetStackService(Play_StackServiceFn pfnService);
HANDLE WINAPI Play_CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL WINAPI Play_CloseHandle(HANDLE);
BOOL WINAPI Play_DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
BOOL WINAPI Play_SetCommMask(HANDLE, DWORD);
BOOL WINAPI Play_WaitCommEvent(HANDLE, LPDWORD, LPOVERLAPPED);
HANDLE WINAPI Play_CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
HANDLE WINAPI Play_OpenEventW(DWORD, BOOL, LPCWSTR);
LONG WINAPI Play_RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
}
