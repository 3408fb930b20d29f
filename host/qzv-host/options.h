// Command line of qzv-host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/cli/cli.h"

namespace qzvhost {

struct Options {
    bool demo = false;
    bool trace = false;
    std::string port;            // empty: start the simulator
    std::string btsnoop;         // empty: no capture (the demo picks one)
    std::string wire;            // empty: no wire capture (the demo picks one)
    std::string timeline;        // empty: no capture of everything (the demo picks one)
    std::string h4;              // "unix:PATH", "pty" or empty
    std::string ctl;             // empty: the default path
    std::vector<std::string> regFiles;
    std::string root;            // empty: the folder above bin/
    std::string libraryDir;      // empty: <root>/lib
    std::string eventLog;        // empty: none (the demo picks one)
    std::string driverLog;       // empty: stderr (the demo picks a file); "-": stderr
    std::string simProgram;      // empty: qzv-sim beside qzv-host
    std::vector<std::string> simArgs;
};

// Exit codes of the programs' shared table, as --help tells them.
enum ExitCode {
    kExitOk = qzv::cli::kExitOk,
    kExitFailed = qzv::cli::kExitFailed,      // bring-up failed, or a demo step failed
    kExitUsage = qzv::cli::kExitUsage,        // bad command line
    kExitPlatform = qzv::cli::kExitMissing,   // the driver library is missing, a .reg file is bad, a service cannot start
    kExitPort = qzv::cli::kExitRefused,       // the port cannot be opened, or the simulator cannot be started
};

// The program's description and options, bound to *out.
qzv::cli::Program HostProgram(Options* out);
// nullopt: run with *out. Otherwise the exit code (help or version
// printed, or the bad command line named).
std::optional<int> ParseOptions(int argc, char** argv, Options* out);

}  // namespace qzvhost
