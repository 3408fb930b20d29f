// Host side of the platform loader: where LoadLibraryW finds libraries.
#pragma once

#include <string>

namespace ce {

// Folder searched for a library named without a '/': "foo.dll" is found
// as <dir>/foo.dll or else <dir>/libfoo.so. Default (also after an empty
// string): $QZV_LIB_DIR, else the folder that holds the platform library.
void SetLibraryDirectory(const std::string& hostDirectory);
std::string LibraryDirectory();

}  // namespace ce
