// The options that only store what they are given.
#include "tools/cli/cli.h"

namespace qzv::cli {

Option Flag(const char* name, char letter, const char* help, bool* target)
{
    return {name, letter, nullptr, help, [target](const std::string&) {
                *target = true;
                return std::string();
            }};
}

Option Text(const char* name, const char* value, const char* help, std::string* target, const char* ifEmpty)
{
    return {name, 0, value, help, [target, ifEmpty](const std::string& v) {
                *target = v;
                return v.empty() && ifEmpty != nullptr ? std::string(ifEmpty) : std::string();
            }};
}

Option List(const char* name, const char* value, const char* help, std::vector<std::string>* target)
{
    return {name, 0, value, help, [target](const std::string& v) {
                target->push_back(v);
                return std::string();
            }};
}

}  // namespace qzv::cli
