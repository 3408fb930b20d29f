// The names an ELF shared object defines in its dynamic symbol table, the
// table the dynamic loader resolves names against.
#pragma once

#include <set>
#include <string>

namespace exports_test {

// Global and weak symbols with a definition in the object (imports left
// out). Sets *error and returns an empty set when the file is no ELF
// shared object this host can read.
std::set<std::string> DefinedDynamicSymbols(const std::string& path, std::string* error);

}  // namespace exports_test
