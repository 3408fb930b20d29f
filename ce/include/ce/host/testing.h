// Test-only controls of the platform: fault injection, a journal of platform
// calls, and a sleep that records without blocking. Host programs do not
// use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ce/types.h"

namespace ce::test {

// Makes the nth next call (1 = the very next) of the named operation fail
// with the given last error. Names are the API's ("CreateEventW",
// "SetCommState", "WriteFile", "KernelIoControl", ...) and, for the system
// calls under the serial driver, "sys.read", "sys.write", "sys.poll",
// "sys.ioctl" (error is then an errno value). Several faults may be armed
// at once. A failing call does nothing else.
void FailCall(const std::string& op, unsigned nth, DWORD error);
void ClearFaults();

// Journal of platform calls: operation name, arguments as text (numbers in
// decimal unless the API names codes, which are 0x%08X; buffers as hex
// bytes), and a monotonic time stamp in microseconds. Recorded operations:
// Sleep, DeviceIoControl (with the device name), CreateEventW, OpenEventW,
// EventModify (SET/RESET/PULSE with the event's name or handle),
// SetEventData, WaitForSingleObject, CreateThread, CeSetThreadPriority,
// SetCommState, SetCommTimeouts, SetCommMask, PurgeComm, CreateFileW,
// CloseHandle, KernelIoControl, CeLogData, DisableThreadLibraryCalls, and
// GPIO line changes ("gpio.line", "<pin> 0|1"). Events and handles are
// named by Describe() when they have a name, else as "0x10004".
// Formats of the core's entries:
//   Sleep "150" | "INFINITE"
//   CreateEventW "<name or -> manual=<0|1>"      OpenEventW "<name>"
//   EventModify "SET|RESET|PULSE <name or handle>"
//   SetEventData "<name or handle> <data>"
//   WaitForSingleObject "<name or handle> <ms or INFINITE>"
//   CreateThread "<handle> flags=0|SUSPENDED"   CeSetThreadPriority "<handle> <priority>"
//   CreateFileW "<name> 0x<access> <disposition>"   CloseHandle "<name or handle>"
//   DeviceIoControl "<device> 0x<code> in=<hex bytes, no spaces> out=<cbOut>"
//   DisableThreadLibraryCalls "<module handle>"
struct JournalEntry {
    std::string op;
    std::string args;
    uint64_t usec;
};
void StartJournal();  // clears and starts recording
void StopJournal();
std::vector<JournalEntry> Journal();
std::vector<JournalEntry> Journal(const std::string& op);  // entries of one operation

// Platform calls made since the process started, on every thread; always
// counted (a relaxed add on the calling thread's own counter), so that a
// benchmark can report what a packet costs: "ReadFile", "WriteFile",
// "WaitCommEvent", "SetCommMask", "SetEvent" (every set and pulse of an
// event), "WaitForSingleObject"; "wait.blocked", the waits that blocked (an
// event wait that found its event not signalled and had time to wait, and
// each poll of a serial call that may wait); "wait.woken", those of them
// that another thread ended (an event's set or pulse; a SetCommMask, purge
// or close for a serial call), i.e. the thread wake-ups; "wait.timer", the
// event waits that blocked with a kernel timer of their own (a time-out
// under 20 ms; longer ones are timed by one platform thread); "copy.bytes", the
// bytes the serial driver copied from its receive buffer into callers'
// buffers. 0 for other names.
uint64_t CallCount(const std::string& name);

// While on, Sleep records its duration, yields and returns at once.
void SetFastSleep(bool on);
// While fast sleep is on, a timed wait on this event that finds it not
// signalled returns WAIT_TIMEOUT at once (journaled as usual), as a Sleep
// would: for pauses that are waits so that something can end them early.
void SetFastWait(HANDLE hEvent, bool on);

// While on, a thread whose routine has returned parks and runs the routine
// of a later CreateThread, instead of ending: for fixtures that start
// thousands of threads a second. Each routine still runs on a thread of its
// own, with a new thread id, a last error of 0 and normal priority; waits
// on the handle and exit codes are as ever. The parked threads count among
// the process's threads until reuse is turned off (ResetPlatform turns it
// off), which ends them.
void SetThreadReuse(bool on);
// Threads started by CreateThread that have not ended yet. A thread ends
// once its routine has returned and the platform has let go of it, a
// moment after its handle is signalled. A test that must know every thread
// has ended looks here rather than at the process's threads, which may
// include parked ones.
size_t RunningThreadCount();

// Hold points, to force a race window open instead of hoping for it. The
// nth next call (1 = the very next) of the journaled operation `op` whose
// journal arguments contain `args` ("" matches any) blocks right after it
// is journaled, before it does its work, until the point is released.
// Works while the journal records. Returns the point's id.
int HoldAt(const std::string& op, const std::string& args = "", unsigned nth = 1);
// True once the call has arrived at the point (and is held, until released).
bool WaitHeld(int id, DWORD dwMilliseconds);
void ReleaseHold(int id);
// Releases every point, held or not yet reached; ResetPlatform forgets them.
void ReleaseAllHolds();

// Added to every GetTickCount result (mod 2^32), to reach the wrap
// quickly; 0 after ResetPlatform.
void SetTickOffset(DWORD dwOffset);

// Blocks until at least `count` threads are blocked in WaitForSingleObject
// on the event, or the time-out passes; true when they are. Lets a test
// pulse or set an event knowing who waits, without sleeping.
bool WaitForEventWaiters(HANDLE hEvent, size_t count, DWORD dwMilliseconds);

// Ends every timed wait now in progress on the event with WAIT_TIMEOUT, as
// if its time had run out, when `hopeless` says that nothing will signal
// the event before then. The condition is asked under the event's lock
// (and only while a timed wait is in progress), so that no wait begins and
// no signal comes between the answer and the end; it must not call into
// this event. Waits without limit go on; later waits are not affected. For
// a fixture that skips the rest of such waits as fast sleep skips a Sleep.
// Returns how many waits it ended (0 for a handle that is no event).
size_t EndHopelessWaits(HANDLE hEvent, const std::function<bool()>& hopeless);
// How many waits on the event found it not signalled and returned
// WAIT_TIMEOUT without blocking (a time-out of 0, or a fast wait), since
// it was created: a test can tell from it that a thread polls the event
// now. 0 for a handle that is no event.
uint64_t ImmediateTimeouts(HANDLE hEvent);

// Handles open in the process now (kernel objects, files, devices): a test
// compares it with a baseline to find a leak.
size_t OpenHandleCount();

// Runs fn holding the loader lock, as the loader runs a DllMain (it is held
// across DllMain, and an exiting thread takes it): for a test that calls a
// library's DllMain itself.
void RunUnderLoaderLock(const std::function<void()>& fn);

// Resets every platform service to its state at process start: devices
// but the built-in ones, named events, registry, faults, journal, sinks.
// For fixtures; nothing may be running that still uses the platform.
void ResetPlatform();

}  // namespace ce::test
