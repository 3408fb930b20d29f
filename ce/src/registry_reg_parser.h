// Reading a .reg file in the target's syntax into a change set. Nothing is
// applied here: a file is loaded only when all of it parsed.
#pragma once

#include <string>

#include "registry_hive.h"

namespace ce::detail {

// False with "<source>:<line>: <reason>" in *pError when the text is
// malformed; *pChanges then holds nothing.
bool ParseRegText(const std::string& bytes, const std::string& sourceName,
                  RegChangeSet* pChanges, std::string* pError);

// Value data as the hive stores it: UTF-16 with its terminator; each
// string terminated and one more NUL after the last.
std::vector<BYTE> StringValueBytes(const std::u16string& text);
std::vector<BYTE> MultiStringValueBytes(const std::vector<std::u16string>& strings);

}  // namespace ce::detail
