// The host folder that stands for the device's root, and the mapping of
// platform paths into it. A path that could leave the root is refused.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "ce/host/devices.h"
#include "platform_internal.h"

namespace ce {
namespace {

struct Root {
    std::mutex mutex;
    std::string directory;  // empty: the default
};

Root& TheRoot()
{
    static Root* root = new Root;
    return *root;
}

const bool g_resetRegistered = detail::RegisterResetHook([] { SetFileRoot(std::string()); });

std::string DefaultRoot()
{
    const char* env = std::getenv("QZV_ROOT");
    if (env && *env) {
        return env;
    }
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

}  // namespace

void SetFileRoot(const std::string& hostDirectory)
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    TheRoot().directory = hostDirectory;
}

std::string FileRoot()
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    return TheRoot().directory.empty() ? DefaultRoot() : TheRoot().directory;
}

std::string ResolvePlatformPath(const std::u16string& platformPath)
{
    // One leading backslash names the root; a forward slash there is a
    // host path, and "\\" a network path: neither exists on the device.
    std::u16string path = platformPath;
    if (path.empty() || path[0] == u'/' || path.rfind(u"\\\\", 0) == 0) {
        return {};
    }
    std::string relative;
    size_t start = path[0] == u'\\' ? 1 : 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) {
            end = path.size();
        }
        std::u16string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".") {
            continue;
        }
        // ".." could climb out; ':' is a drive or a stream; NUL would cut
        // the host path short.
        if (component == u".." || component.find_first_of(u":") != std::u16string::npos ||
            component.find(u'\0') != std::u16string::npos) {
            return {};
        }
        relative += '/';
        relative += ToUtf8(component);
    }
    if (relative.empty()) {
        return {};  // the root itself is no file
    }
    return detail::RootWithoutSlash() + relative;
}

namespace detail {
std::string RootWithoutSlash()
{
    std::string root = FileRoot();
    while (!root.empty() && root.back() == '/') {
        root.pop_back();  // "/" becomes "", so that root + "/x" stays "/x"
    }
    return root;
}
}  // namespace detail

}  // namespace ce
