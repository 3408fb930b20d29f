// The host's run: boot, bring-up, then the demo or the long-running mode,
// and the orderly shutdown.
#pragma once

#include "options.h"

namespace qzvhost {

int Run(const Options& options);

}  // namespace qzvhost
