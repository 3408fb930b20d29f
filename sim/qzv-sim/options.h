// Command line of qzv-sim.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/pty_link.h"
#include "tools/cli/cli.h"

namespace simcli {

struct Options {
    sim::Config config;
    sim::PtyOptions line;
    std::string controlPath;
    bool verbose = false;
    // With --control: the words of one control command to send to a
    // running simulator (client mode) instead of simulating.
    std::vector<std::string> command;
};

// Exit codes of the programs' shared table, as --help tells them.
enum ExitCode {
    kExitOk = qzv::cli::kExitOk,
    kExitFailed = qzv::cli::kExitFailed,         // the line failed; client mode: the simulator answered "error"
    kExitUsage = qzv::cli::kExitUsage,           // bad command line
    kExitNoSimulator = qzv::cli::kExitMissing,   // client mode: nothing listens on the control socket
};

// The program's description and options, bound to *out.
qzv::cli::Program SimProgram(Options* out);
// nullopt: run with *out. Otherwise the exit code (help or version
// printed, or the bad command line named).
std::optional<int> ParseOptions(int argc, char** argv, Options* out);

}  // namespace simcli
