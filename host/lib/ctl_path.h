// Where qzv-host listens for qzv-ctl when no --ctl path is given, and
// where qzv-ctl looks for it: $XDG_RUNTIME_DIR/qzv-host.ctl, or
// /tmp/qzv-<uid>/qzv-host.ctl when XDG_RUNTIME_DIR is not set.
#pragma once

#include <string>

namespace qzv::host {

std::string DefaultCtlPath();

}  // namespace qzv::host
