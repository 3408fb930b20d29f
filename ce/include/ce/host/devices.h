// Host side of the device table and the file root: how a host program or a
// test puts stream devices and files where the platform API finds them.
#pragma once

#include <memory>
#include <string>

#include "ce/types.h"

namespace ce {

// A stream device driver, with the operations of the target's stream
// interface. Open returns an open context (0 fails; set the last error).
// Every call may come from any thread.
class StreamDriver {
public:
    virtual ~StreamDriver() = default;
    virtual DWORD Open(DWORD dwAccess, DWORD dwShareMode);
    virtual BOOL Close(DWORD dwOpenContext);
    virtual DWORD Read(DWORD dwOpenContext, void* pBuffer, DWORD cbBuffer);  // -1 fails
    virtual DWORD Write(DWORD dwOpenContext, const void* pBuffer, DWORD cbBuffer);
    virtual BOOL IoControl(DWORD dwOpenContext, DWORD dwCode, void* pIn, DWORD cbIn, void* pOut,
                           DWORD cbOut, DWORD* pcbReturned);
};

// Registers a device under its name ("BTD0:"); false when the name is not
// of the form XXXn: or is taken. Handles already open keep the driver alive.
bool RegisterDevice(const std::string& name, std::shared_ptr<StreamDriver> driver);
bool UnregisterDevice(const std::string& name);
bool IsDeviceRegistered(const std::string& name);

// Host folder that stands for the device's root; the target's \Windows is
// <root>/Windows. Default: $QZV_ROOT, else the current directory.
void SetFileRoot(const std::string& hostDirectory);
std::string FileRoot();

// Resolves a platform path to a host path under the root; empty when the
// path would leave the root (parent references, host absolute paths,
// drive letters).
std::string ResolvePlatformPath(const std::u16string& platformPath);

// UTF-16 and UTF-8 conversions for host code (invalid input becomes U+FFFD).
std::string ToUtf8(const std::u16string& text);
std::string ToUtf8(const WCHAR* psz);
std::u16string ToUtf16(const std::string& text);

}  // namespace ce
