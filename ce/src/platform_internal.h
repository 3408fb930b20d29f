// Helpers shared by the files of the platform layer (not part of object.h,
// which is the contract with the services built on the core).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <windows.h>

#include "object.h"

namespace ce::detail {

class KernelObject;

// "0x10004": how the journal names a handle without a description.
std::string HandleText(HANDLE h);
// The object's description, or the handle's number when it has none.
std::string DescribeHandle(HANDLE h, const KernelObject* object);

// Buffers in the journal: two lower-case hex digits per byte, no spaces.
std::string HexBytes(const void* pData, size_t cb);

// Processors the process may run on (its affinity), at least 1.
DWORD ProcessorsAvailable();

// ce::test::SetFastSleep is on.
bool FastSleepOn();

// Monotonic microseconds (journal time stamps).
uint64_t MonotonicMicros();

using Clock = std::chrono::steady_clock;
// A wait's time-out as a deadline on the monotonic clock; empty for
// INFINITE. 0 is "now": a wait with it only polls.
std::optional<Clock::time_point> DeadlineAfter(DWORD dwMilliseconds, Clock::time_point now);
inline std::optional<Clock::time_point> DeadlineAfter(DWORD dwMilliseconds)
{
    return DeadlineAfter(dwMilliseconds, Clock::now());
}

// Functions ResetPlatform runs after resetting the core, in registration
// order. Returns true so that a file can register from a static
// initialiser: `static const bool registered = RegisterResetHook(...);`.
bool RegisterResetHook(std::function<void()> hook);

// The loader lock: held by LoadLibraryW and FreeLibrary across DllMain, and
// taken by every platform thread as it exits (its notification), so that a
// thread cannot finish exiting, its handle not signalled, while a DllMain
// runs on another thread, as on the target.
std::recursive_mutex& LoaderLock();
// Waits until no platform thread runs a routine that inModule picks (by
// its address), or the time is up; returns how many still do.
size_t AwaitRoutinesOutside(const std::function<bool(const void*)>& inModule,
                            DWORD dwMilliseconds);

// Opens a device by its table name, any case ("com2:"). Null with the last
// error set when there is no such device or its opener fails.
std::shared_ptr<FileObject> OpenDevice(const std::string& name, DWORD dwAccess,
                                       DWORD dwShareMode);
// True for "XXXn:" (three letters, one digit, a colon; any case).
bool IsDeviceName(const std::u16string& name);
// Tells the observers of ce/host/file_observer.h of a file opened.
void ObserveFileOpen(const std::u16string& platformPath);

}  // namespace ce::detail

namespace ce::detail {
// The device table behind RegisterDeviceOpener and RegisterDevice.
bool AddDevice(const std::string& name, DeviceOpener opener, bool hostRegistered);
bool RemoveDevice(const std::string& name, bool hostRegisteredOnly);
bool DeviceExists(const std::string& name);
}  // namespace ce::detail

namespace ce::detail {
// The file root as a prefix: no trailing '/', "" for the host's "/".
std::string RootWithoutSlash();
// A host path under the root with each component spelt as the folder has
// it when only the case differs; components that match nothing stay.
std::string MatchCase(const std::string& hostPath, const std::string& root);
}  // namespace ce::detail
