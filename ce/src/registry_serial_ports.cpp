// The built-in serial ports of the hive handed to the serial driver. The
// device manager activates the other built-in devices; this only maps
// "COM<Index>:" names to the host paths their keys give.
#include "ce/host/devices.h"
#include "ce/host/registry.h"
#include "ce/host/serial.h"
#include "registry_hive.h"

namespace ce {

namespace {

const std::u16string kBuiltIn = u"Drivers\\BuiltIn";

// Empty when the port was mapped or has no host path yet; else why not.
std::string ActivatePort(const std::u16string& key)
{
    std::optional<RegValue> hostPath = GetRegValue(HKEY_LOCAL_MACHINE, key, u"HostPath");
    if (!hostPath) {
        return {};
    }
    std::optional<std::u16string> path = GetRegString(HKEY_LOCAL_MACHINE, key, u"HostPath");
    if (!path) {
        return "\"HostPath\" is not a string";
    }
    if (path->empty()) {
        return {};  // the host sets it at run time
    }
    std::optional<std::u16string> prefix = GetRegString(HKEY_LOCAL_MACHINE, key, u"Prefix");
    if (!prefix || detail::FoldName(*prefix) != u"COM") {
        return "\"Prefix\" must be \"COM\" for serial.dll";
    }
    std::optional<DWORD> index = GetRegDword(HKEY_LOCAL_MACHINE, key, u"Index");
    if (!index || *index > 9) {
        return "\"Index\" must be a dword from 0 to 9";
    }
    std::string port = "COM" + std::to_string(*index) + ":";
    if (!SetSerialPortPath(port, ToUtf8(*path))) {
        return "cannot map " + port + " to \"" + ToUtf8(*path) + "\"";
    }
    return {};
}

}  // namespace

bool ActivateSerialPorts(std::string* error)
{
    std::string reasons;
    for (const std::u16string& name : EnumSubKeys(HKEY_LOCAL_MACHINE, kBuiltIn)) {
        std::u16string key = kBuiltIn + u"\\" + name;
        std::optional<std::u16string> dll = GetRegString(HKEY_LOCAL_MACHINE, key, u"Dll");
        if (!dll || detail::FoldName(*dll) != u"SERIAL.DLL") {
            continue;
        }
        std::string reason = ActivatePort(key);
        if (!reason.empty()) {
            reasons += (reasons.empty() ? "" : "; ") + ToUtf8(key) + ": " + reason;
        }
    }
    if (error) {
        *error = reasons;
    }
    return reasons.empty();
}

}  // namespace ce
