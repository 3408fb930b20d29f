// Lines on stdout from any thread: each line is written whole and flushed
// at once, so a program or test reading the output sees it as it happens.
#pragma once

#include <string>

namespace qzv::host {

void PrintLine(const std::string& line);
// On stderr, prefixed "qzv-host: ".
void PrintError(const std::string& line);

}  // namespace qzv::host
