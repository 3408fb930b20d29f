// qzv-host: the Bluetooth stack's stand-in and the device manager's boot,
// with the controller simulator, for the qzvhci transport driver.
#include <cstdio>
#include <exception>

#include "host/lib/console.h"
#include "options.h"
#include "run.h"
#include "signal_watcher.h"

int main(int argc, char** argv)
{
    qzvhost::Options options;
    if (std::optional<int> done = qzvhost::ParseOptions(argc, argv, &options)) {
        return *done;
    }

    // Before any thread exists, so that every thread inherits the mask and
    // only the watcher takes these signals.
    qzvhost::BlockStopSignals();
    try {
        return qzvhost::Run(options);
    } catch (const std::exception& e) {
        qzv::host::PrintError(e.what());
        return qzvhost::kExitFailed;
    }
}
