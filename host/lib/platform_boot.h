// Booting the platform for the host: where its files, libraries and .reg
// files are, loading the hive, and reading the transport's settings that
// the host needs itself (the serial port's name, the reset pin).
#pragma once

#include <string>
#include <vector>

#include "ce/types.h"

namespace qzv::host {

// The folder that holds the running executable ("build/release/bin").
std::string ExecutableDirectory();
// Parent folder of a path ("build/release/bin" -> "build/release").
std::string ParentDirectory(const std::string& path);

// The .reg files of a folder, by name.
std::vector<std::string> RegFilesIn(const std::string& directory);
// Loads them in order, later ones overriding earlier values; false with
// the file and line of the first error.
bool LoadRegFiles(const std::vector<std::string>& files, std::string* error);

// From HKLM\Software\Microsoft\Bluetooth\Transports\BuiltIn\1, with the
// driver's defaults when absent.
std::string TransportPortName();  // "Name", default "COM2:"
DWORD TransportResetPin();        // "ResetGpio", default 139

}  // namespace qzv::host
