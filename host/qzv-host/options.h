// Command line of qzv-host.
#pragma once

#include <string>
#include <vector>

namespace qzvhost {

struct Options {
    bool demo = false;
    bool trace = false;
    bool help = false;
    bool version = false;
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

// Exit codes, as --help lists them.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,     // bring-up failed, or a demo step failed
    kExitUsage = 2,      // bad command line
    kExitPlatform = 3,   // the driver library is missing, a .reg file is bad, a service cannot start
    kExitPort = 4,       // the port cannot be opened, or the simulator cannot be started
};

// False with a message in *error when the arguments are wrong.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);
std::string HelpText(const char* program);

}  // namespace qzvhost
