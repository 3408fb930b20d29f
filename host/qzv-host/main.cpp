// qzv-host: the Bluetooth stack's stand-in and the device manager's boot,
// with the controller simulator, for the qzvhci transport driver.
#include <cstdio>
#include <exception>

#include "host/lib/console.h"
#include "options.h"
#include "run.h"
#include "sim/cli.h"
#include "signal_watcher.h"

int main(int argc, char** argv)
{
    qzvhost::Options options;
    std::string error;
    if (!qzvhost::ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "qzv-host: %s (see --help)\n", error.c_str());
        return qzvhost::kExitUsage;
    }
    if (options.help) {
        std::fputs(qzvhost::HelpText(argv[0]).c_str(), stdout);
        return qzvhost::kExitOk;
    }
    if (options.version) {
        std::puts(sim::VersionLine("qzv-host").c_str());
        return qzvhost::kExitOk;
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
