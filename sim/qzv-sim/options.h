// Command line of qzv-sim.
#pragma once

#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/pty_link.h"

namespace simcli {

struct Options {
    sim::Config config;
    sim::PtyOptions line;
    std::string controlPath;
    bool verbose = false;
    bool help = false;
    bool version = false;
    // With --control: the words of one control command to send to a
    // running simulator (client mode) instead of simulating.
    std::vector<std::string> command;
};

// Exit codes, as --help lists them.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,     // the line failed; client mode: the simulator answered "error"
    kExitUsage = 2,      // bad command line
    kExitNoSimulator = 3,  // client mode: nothing listens on the control socket
};

// False with a message in *error when the arguments are wrong.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);
std::string HelpText(const char* program);

}  // namespace simcli
