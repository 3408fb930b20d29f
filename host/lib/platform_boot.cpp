// Booting the platform.
#include "host/lib/platform_boot.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ce/host/devices.h"
#include "ce/host/registry.h"

namespace qzv::host {
namespace {

// Finds the program's folder, lists and loads .reg files, and reads two transport settings from
// the registry with defaults. Values from .reg files take effect in TransportPortName and
// TransportResetPin only if LoadRegFiles has run before them.
constexpr char16_t kTransportKey[] = u"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1";

}  // namespace

std::string ExecutableDirectory()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

std::string ParentDirectory(const std::string& path)
{
    std::filesystem::path p(path);
    // A bare name such as "bin" has no parent part and gives ".".
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::vector<std::string> RegFilesIn(const std::string& directory)
{
    std::vector<std::string> files;
    std::error_code error;
    // With the error argument, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".reg") {
            files.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified, and later files override earlier ones. The sort compares
    // text, so "10.reg" loads before "9.reg".
    std::sort(files.begin(), files.end());
    return files;
}

bool LoadRegFiles(const std::vector<std::string>& files, std::string* error)
{
    for (const std::string& file : files) {
        // A folder opens and reads as nothing on Linux; say so rather than
        // load no values from it.
        std::error_code ignored;
        if (std::filesystem::is_directory(file, ignored)) {
            *error = file + " is a folder, not a .reg file";
            return false;
        }
        // Stops at the first failure; the files before it have been loaded by then.
        if (!ce::LoadRegFile(file, error)) {
            return false;
        }
    }
    return true;
}

std::string TransportPortName()
{
    std::optional<std::u16string> name = ce::GetRegString(HKEY_LOCAL_MACHINE, kTransportKey, u"Name");
    // An empty name counts as absent.
    return name && !name->empty() ? ce::ToUtf8(*name) : std::string("COM2:");
}

DWORD TransportResetPin()
{
    // Only an absent value gives 139; a stored 0 is returned as it is.
    return ce::GetRegDword(HKEY_LOCAL_MACHINE, kTransportKey, u"ResetGpio").value_or(139);
}

}  // namespace qzv::host
