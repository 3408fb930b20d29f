// Lines on stdout from any thread: each line is written whole and flushed
// at once, so a program or test reading the output sees it as it happens.
#pragma once

#include <cstddef>
#include <string>

namespace qzv::host {

void PrintLine(const std::string& line);
// On stderr, prefixed "qzv-host: "; a line beyond kMaxErrorLine bytes is
// cut there, its length said.
void PrintError(const std::string& line);
constexpr size_t kMaxErrorLine = 4096;

// Text from outside (a registry value, a file) as a message quotes it: in
// quotes, and cut after 64 bytes with its length said, so that a value of
// megabytes still gives one short line.
std::string Quoted(const std::string& text);

}  // namespace qzv::host
