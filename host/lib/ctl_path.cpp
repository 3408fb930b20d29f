// The default control socket path.
#include "host/lib/ctl_path.h"

#include <unistd.h>

#include <cstdlib>

namespace qzv::host {

// Tries three sources in turn and reads the environment anew on each call; a runtime directory
// that does not start with a slash is passed over like a missing one.
std::string DefaultCtlPath()
{
    const char* chosen = std::getenv(kCtlEnvironment);
    if (chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && *runtimeDir == '/') {
        return std::string(runtimeDir) + "/qzv-host.ctl";
    }
    return "/tmp/qzv-" + std::to_string(getuid()) + "/qzv-host.ctl";
}

}  // namespace qzv::host
