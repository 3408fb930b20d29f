// Where qzv-host listens for qzv-ctl when no --ctl path is given, and
// where qzv-ctl looks for it: $QZV_CTL when set and not empty (as -i hciX
// picks a device, it picks one of several hosts), else
// $XDG_RUNTIME_DIR/qzv-host.ctl, or /tmp/qzv-<uid>/qzv-host.ctl when
// XDG_RUNTIME_DIR is not set.
#pragma once

#include <string>

namespace qzv::host {

constexpr const char* kCtlEnvironment = "QZV_CTL";

std::string DefaultCtlPath();

}  // namespace qzv::host
