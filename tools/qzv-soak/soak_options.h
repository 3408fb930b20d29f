// The command line of qzv-soak.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli/cli.h"

namespace qzv::soak {

struct SoakOptions {
    std::string host;             // the qzv-host program
    uint64_t packets = 100000;    // ACL packets to send (0: until --seconds ends)
    unsigned seconds = 0;         // time limit of the traffic (0: none)
    size_t size = 64;             // payload bytes, at least 8 (the sequence number)
    unsigned window = 4;          // packets in flight
    uint64_t faultEvery = 10000;  // packets between faults (0: none)
    std::vector<std::string> faults{"garbage", "oversize", "truncate", "sleep-byte"};
    uint64_t sleepEvery = 5000;   // packets between sleep cycles (0: none)
    unsigned powerCycles = 0;     // D4/D0 switches after the traffic
    unsigned writeTimeoutMs = 0;  // the transport's WriteTimeout for this run (0: as shipped)
    bool judgeTiming = true;      // false: recovery times are shown, not judged
    bool verbose = false;
    unsigned progressSeconds = 10;  // between progress lines on stderr (0: none)
    std::string json;             // the report as JSON to this file ("-": stdout, no table)
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// The program's description and options, bound to *pOptions.
qzv::cli::Program SoakProgram(SoakOptions* pOptions);
// argv without the program name; *pError for kError. Prints nothing.
ParseResult ParseOptions(const std::vector<std::string>& args, SoakOptions* pOptions,
                         std::string* pError);
std::string HelpText();

}  // namespace qzv::soak
