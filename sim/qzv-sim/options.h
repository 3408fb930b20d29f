// Command line of qzv-sim.
#pragma once

#include <string>

#include "sim/controller.h"
#include "sim/pty_link.h"

namespace simcli {

struct Options {
    sim::Config config;
    sim::PtyOptions line;
    std::string controlPath;
    bool verbose = false;
    bool help = false;
};

// False with a message in *error when the arguments are wrong.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);
std::string HelpText(const char* program);

}  // namespace simcli
