// Validation of a script file and of the scripts it includes, by the rules
// the driver applies when it runs them.
#pragma once

#include <string>
#include <vector>

#include "script_image.h"

namespace qzv::script {

struct CheckMessage {
    std::string file;
    size_t offset = 0;
    std::string what;
};

// "FILE: offset N: what".
std::string FormatCheckMessage(const CheckMessage& message);

// What a check went through: the files read (the given one and every
// script it includes, each once) and the actions in them.
struct CheckTotals {
    size_t files = 0;
    size_t actions = 0;
};

// Checks the file and, through its include actions, every script it runs;
// nested names are looked up in dir. No messages: the driver can run it.
std::vector<CheckMessage> CheckScript(const std::string& path, const std::string& dir,
                                      CheckTotals* pTotals = nullptr);

// True when the bytes look like the text form rather than a script file:
// no magic, and nothing but printable text.
bool LooksLikeScriptText(const Bytes& bytes);

// The problems of one record as the driver sees them, without looking at
// other files (the include's name is checked, not looked up).
std::vector<std::string> CheckRecord(const Record& record);

// A name the driver opens: inside the \Windows folder (relative, subfolders
// parted by '\' or '/', no empty or "." component, no ':', "..", control
// characters) and short enough for the path.
bool IsSafeScriptName(const std::string& name);

// The name of an include action, when its parameters hold one that ends
// with a NUL and whose widened form fits behind them, as the driver needs.
bool IncludedName(const Bytes& params, std::string* pName, std::string* pWhy);

}  // namespace qzv::script
