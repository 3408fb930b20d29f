#include "soak_options.h"

#include <cstdlib>
#include <sstream>

namespace qzv::soak {
namespace {

bool Number(const std::string& text, uint64_t* pValue)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *pValue = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

const char* const kFaultKinds[] = {"garbage", "oversize", "truncate", "sleep-byte", "silence",
                                   "false-wake"};

bool KnownFault(const std::string& kind)
{
    for (const char* known : kFaultKinds) {
        if (kind == known) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string HelpText(const std::string& program)
{
    return "Usage: " + program + " [OPTION]...\n"
           "Soak and fault campaign: runs qzv-host with its simulator, sends sequence-\n"
           "numbered ACL packets that the simulator echoes, injects faults and sleep cycles\n"
           "on a schedule, switches the radio off and on, and prints a table of what held.\n"
           "\n"
           "  --packets N        ACL packets to send (default 100000; 0: until --seconds)\n"
           "  --seconds N        time limit of the traffic (default: none)\n"
           "  --size N           payload bytes per packet, 8-1000 (default 64)\n"
           "  --window N         packets in flight, 1-64 (default 4)\n"
           "  --fault-every N    packets between faults (default 10000; 0: no faults)\n"
           "  --faults LIST      fault kinds in turn, comma-separated (default\n"
           "                     garbage,oversize,truncate,sleep-byte; also silence: the\n"
           "                     controller says nothing for longer than the write time-out;\n"
           "                     and false-wake: the controller sleeps, then announces a\n"
           "                     wake-up it does not make)\n"
           "  --sleep-every N    packets between sleep cycles (default 5000; 0: none)\n"
           "  --power-cycles N   radio off/on switches after the traffic (default 0);\n"
           "                     resident memory is judged over the cycles after a warm-up\n"
           "                     (a tenth of them, at least 1024), given 100 or more\n"
           "  --write-timeout MS the transport's WriteTimeout for this run (default: as\n"
           "                     shipped)\n"
           "  --host PATH        the qzv-host program (default: beside this one)\n"
           "  --untimed          show the recovery times without judging them (for a\n"
           "                     loaded machine, where they say more about the load than\n"
           "                     the driver)\n"
           "  --verbose          one line per fault and recovery\n"
           "  --progress S       a progress line on stderr every S seconds: packets,\n"
           "                     faults and recoveries, power cycles, elapsed time and an\n"
           "                     estimate of what is left (default 10; 0: none)\n"
           "  --json FILE        also write the report as one JSON object to FILE, with\n"
           "                     each recovery's time and the host's threads, descriptors\n"
           "                     and memory sampled over the power cycles (\"-\": to\n"
           "                     stdout instead of the table)\n"
           "  -h, --help, --version\n"
           "\n"
           "Exit status: 0 every property held; 1 one did not (or the JSON report could\n"
           "not be written at the end); 2 bad command line; 3 the host did not come up,\n"
           "qzv-host (or, for --power-cycles, qzv-ctl) is not beside this program or at\n"
           "--host, or the --json file cannot be created.\n";
}

ParseResult ParseOptions(const std::vector<std::string>& args, SoakOptions* pOptions,
                         std::string* pError)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return ParseResult::kHelp;
        }
        if (arg == "--version") {
            return ParseResult::kVersion;
        }
        if (arg == "--verbose") {
            pOptions->verbose = true;
            continue;
        }
        if (arg == "--untimed") {
            pOptions->judgeTiming = false;
            continue;
        }
        if (i + 1 >= args.size()) {
            *pError = arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg;
            return ParseResult::kError;
        }
        const std::string& value = args[++i];
        uint64_t n = 0;
        const bool fNumber = Number(value, &n);
        auto bad = [&](const char* what) {
            *pError = arg + " " + value + ": " + what;
            return ParseResult::kError;
        };
        if (arg == "--host") {
            pOptions->host = value;
        } else if (arg == "--json") {
            if (value.empty()) {
                return bad("a file expected (or - for stdout)");
            }
            pOptions->json = value;
        } else if (arg == "--faults") {
            pOptions->faults.clear();
            std::istringstream list(value);
            std::string kind;
            while (std::getline(list, kind, ',')) {
                if (!KnownFault(kind)) {
                    return bad("unknown fault kind");
                }
                pOptions->faults.push_back(kind);
            }
            if (pOptions->faults.empty()) {
                return bad("no fault kind");
            }
        } else if (!fNumber) {
            if (arg == "--packets" || arg == "--seconds" || arg == "--size" || arg == "--window" ||
                arg == "--fault-every" || arg == "--sleep-every" || arg == "--power-cycles" ||
                arg == "--write-timeout" || arg == "--progress") {
                return bad("a number expected");
            }
            *pError = "unknown option " + arg;
            return ParseResult::kError;
        } else if (arg == "--packets") {
            pOptions->packets = n;
        } else if (arg == "--seconds") {
            pOptions->seconds = static_cast<unsigned>(n);
        } else if (arg == "--size") {
            if (n < 8 || n > 1000) {
                return bad("8 to 1000 bytes");
            }
            pOptions->size = n;
        } else if (arg == "--window") {
            if (n < 1 || n > 64) {
                return bad("1 to 64 packets");
            }
            pOptions->window = static_cast<unsigned>(n);
        } else if (arg == "--fault-every") {
            pOptions->faultEvery = n;
        } else if (arg == "--sleep-every") {
            pOptions->sleepEvery = n;
        } else if (arg == "--power-cycles") {
            pOptions->powerCycles = static_cast<unsigned>(n);
        } else if (arg == "--write-timeout") {
            pOptions->writeTimeoutMs = static_cast<unsigned>(n);
        } else if (arg == "--progress") {
            if (n > 86400) {
                return bad("0 to 86400 seconds");
            }
            pOptions->progressSeconds = static_cast<unsigned>(n);
        } else {
            *pError = "unknown option " + arg;
            return ParseResult::kError;
        }
    }
    if (pOptions->packets == 0 && pOptions->seconds == 0) {
        *pError = "--packets 0 needs --seconds";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

}  // namespace qzv::soak
