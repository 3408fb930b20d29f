// The device's file system ignores case; the host's may not. A platform
// path is matched component by component against what exists, so
// "\Windows\TIInit_7.2.31.bts" finds "windows/tiinit_7.2.31.bts".
#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "platform_internal.h"

namespace ce::detail {
namespace {

struct DirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
};

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    auto fold = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of the folder that matches the name, or the name itself.
std::string MatchEntry(const std::string& folder, const std::string& name)
{
    if (Exists(folder + "/" + name)) {
        return name;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) {
        return name;
    }
    while (const dirent* pEntry = readdir(dir.get())) {
        if (SameIgnoringAsciiCase(pEntry->d_name, name)) {
            return pEntry->d_name;
        }
    }
    return name;
}

}  // namespace

std::string MatchCase(const std::string& hostPath, const std::string& root)
{
    if (hostPath.compare(0, root.size(), root) != 0 || Exists(hostPath)) {
        return hostPath;
    }
    std::string matched = root;
    size_t start = root.size() + 1;  // past the '/' after the root
    while (start <= hostPath.size()) {
        size_t end = hostPath.find('/', start);
        if (end == std::string::npos) {
            end = hostPath.size();
        }
        matched += "/" + MatchEntry(matched, hostPath.substr(start, end - start));
        start = end + 1;
    }
    return matched;
}

}  // namespace ce::detail
