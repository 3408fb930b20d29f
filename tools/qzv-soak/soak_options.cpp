// qzv-soak's options, in the programs' shared grammar.
#include "soak_options.h"

#include <sstream>

namespace qzv::soak {
namespace {

using qzv::cli::Option;

// The kinds a campaign can inject and see handled.
const char* const kFaultKinds[] = {"garbage", "oversize", "truncate", "sleep-byte", "silence"};

// Why a kind that someone may look for is not offered.
const char kFalseWake[] =
    "false-wake is not offered: a controller that announces a wake-up and sleeps on is noticed "
    "only when a write blocks, and on the simulator's pseudo-terminal no write blocks";

// Splits list at commas into *pFaults and returns the reason for a refusal, or an empty string for
// success, as the option handlers below do. Kinds keep the order given and a repeated one is kept
// twice: "garbage,silence,garbage" gives three entries. The match is exact, so a space after a
// comma makes the kind unknown.
std::string TakeFaults(const std::string& list, std::vector<std::string>* pFaults)
{
    // The vector arrives holding the default kinds; clearing it makes the option replace them
    // instead of adding to them. After a refusal it holds the kinds accepted before the bad one.
    pFaults->clear();
    std::istringstream words(list);
    // An empty word between two commas comes out as an empty kind and is refused below. One
    // trailing comma yields no further word, so "garbage," is accepted as "garbage".
    for (std::string kind; std::getline(words, kind, ',');) {
        bool known = false;
        for (const char* offered : kFaultKinds) {
            known = known || kind == offered;
        }
        if (!known) {
            // The kind left out on purpose gets its explanation; other unknown words are quoted
            // back.
            return kind == "false-wake" ? std::string(kFalseWake) : "unknown fault kind " + kind;
        }
        pFaults->push_back(kind);
    }
    // Only an empty list gets here with nothing stored, since every word read was either pushed or
    // refused.
    return pFaults->empty() ? "no fault kind" : "";
}

// A number from min to max into *target; below/above: reason.
template <typename T>
Option Count(const char* name, const char* help, uint64_t min, uint64_t max, const char* range, T* target)
{
    // The handler runs after Count has returned, so it captures by value. It still holds the bare
    // pointers target and range, and both must outlive the Option; the callers pass string
    // literals for range.
    return {name, 0, "N", help, [=](const std::string& v) {
                const std::optional<uint64_t> n = qzv::cli::Number(v);
                if (!n) {
                    return std::string("a number expected");
                }
                // Both bounds are inclusive. With 0 to UINT64_MAX this test cannot be true, which
                // is why those options can pass an empty range text; with narrower bounds an empty
                // text would be taken for success.
                if (*n < min || *n > max) {
                    return std::string(range);
                }
                *target = static_cast<T>(*n);
                // The range check also guards the cast to T: max has to fit the target's type, so
                // the options with an unsigned target pass UINT32_MAX or less.
                return std::string();
            }};
}

}  // namespace

// The handlers write through o when the command line is parsed, so *o must outlive the returned
// Program. An option that is not given leaves its field at the SoakOptions default; the defaults
// quoted in the help texts are typed by hand and must be changed together with those initialisers.
qzv::cli::Program SoakProgram(SoakOptions* o)
{
    qzv::cli::Program program;
    program.name = "qzv-soak";
    program.usage = {"[OPTION]..."};
    program.about =
        "Soak and fault campaign: runs qzv-host with its simulator, sends sequence-numbered ACL "
        "packets that the simulator echoes, injects faults and sleep cycles on a schedule, switches "
        "the radio off and on, and prints a table of what held.";
    // No upper limit for the uint64_t fields, and the largest value that an unsigned field can
    // take for the others.
    const uint64_t kAny = UINT64_MAX;
    const uint64_t kAny32 = UINT32_MAX;
    program.options = {
        Count("packets", "ACL packets to send (default 100000; 0: until --seconds)", 0, kAny, "", &o->packets),
        Count("seconds", "time limit of the traffic (default: none)", 0, kAny32, "too many seconds", &o->seconds),
        Count("size", "payload bytes per packet, 8-1000 (default 64)", 8, 1000, "8 to 1000 bytes", &o->size),
        Count("window", "packets in flight, 1-64 (default 4)", 1, 64, "1 to 64 packets", &o->window),
        Count("fault-every", "packets between faults (default 10000; 0: no faults)", 0, kAny, "",
              &o->faultEvery),
        {"faults", 0, "LIST",
         "fault kinds in turn, comma-separated (default garbage,oversize,truncate,sleep-byte): a "
         "garbage byte, an oversize packet, a truncated packet, an unasked-for sleep byte; also "
         "silence: the controller falls asleep and then answers nothing, so the driver's wake-up "
         "goes unanswered and its write times out (that recovery takes the write's time-out, "
         "DriverTimeout, longer than the others: judge it with --untimed)",
         [o](const std::string& v) { return TakeFaults(v, &o->faults); }},
        Count("sleep-every", "packets between sleep cycles (default 5000; 0: none)", 0, kAny, "", &o->sleepEvery),
        Count("power-cycles",
              "radio off/on switches after the traffic (default 0); resident memory is judged over the "
              "cycles after a warm-up (a tenth of them, at least 1024), given 100 or more",
              0, kAny32, "too many power cycles", &o->powerCycles),
        {"write-timeout", 0, "MS", "the transport's WriteTimeout for this run (default: as shipped)",
         [o](const std::string& v) {
             // An explicit 0 is accepted and means the same as leaving the option out, because 0
             // in the field stands for the shipped time-out.
             const std::optional<uint64_t> n = qzv::cli::Number(v, UINT32_MAX);
             o->writeTimeoutMs = n ? static_cast<unsigned>(*n) : 0;
             return n ? std::string() : std::string("a number expected");
         }},
        qzv::cli::Text("host", "PATH", "the qzv-host program (default: beside this one)", &o->host),
        {"untimed", 0, nullptr,
         "show the recovery times without judging them (for a loaded machine, where they say more "
         "about the load than the driver)",
         [o](const std::string&) {
             // The option turns off a field that is true by default, so it has a handler of its
             // own; the word passed in is ignored.
             o->judgeTiming = false;
             return std::string();
         }},
        qzv::cli::Flag("verbose", 0, "one line per fault and recovery", &o->verbose),
        Count("progress",
              "a progress line on stderr every N seconds: packets, faults and recoveries, power "
              "cycles, elapsed time and an estimate of what is left (default 10; 0: none)",
              0, 86400, "0 to 86400 seconds", &o->progressSeconds),
        qzv::cli::Text("json", "FILE",
                       "also write the report as one JSON object to FILE, with each recovery's time and "
                       "the host's threads, descriptors and memory sampled over the power cycles (\"-\": "
                       "to stdout instead of the table)",
                       &o->json, "a file expected (or - for stdout)"),
    };
    program.exits = {
        {qzv::cli::kExitOk, "every property held"},
        {qzv::cli::kExitFailed, "one did not (or the JSON report could not be written at the end)"},
        {qzv::cli::kExitMissing,
         "the host did not come up, qzv-host (or, for --power-cycles, qzv-ctl) is not beside "
         "this program or at --host, or the --json file cannot be created"},
    };
    program.examples = {
        {"qzv-soak --packets 8000 --fault-every 1500 --power-cycles 5 --untimed", "a short campaign"},
        {"qzv-soak --faults silence --fault-every 2000 --packets 6000 --untimed",
         "unanswered wake-ups only: each must end in a recovery"},
        {"qzv-soak --packets 1000000 --fault-every 10000 --power-cycles 10000",
         "the long run (a sleep cycle every 5000 packets by default)"},
    };
    return program;
}

// The handlers fill *pOptions while the words are parsed, so it can be partly changed when kError
// is returned. *pError is set only in that case.
ParseResult ParseOptions(const std::vector<std::string>& args, SoakOptions* pOptions,
                         std::string* pError)
{
    std::vector<std::string> operands;
    const qzv::cli::Outcome outcome = qzv::cli::ParseWords(SoakProgram(pOptions), args, &operands);
    switch (outcome.kind) {
    case qzv::cli::Outcome::kHelp: return ParseResult::kHelp;
    case qzv::cli::Outcome::kVersion: return ParseResult::kVersion;
    case qzv::cli::Outcome::kError: *pError = outcome.error; return ParseResult::kError;
    // Only a run goes on to the checks below; a request for help or the version has already
    // returned, whatever the other options say.
    case qzv::cli::Outcome::kRun: break;
    }
    // The program takes options only, so any operand is refused, and the first one is named.
    if (!operands.empty()) {
        *pError = "unexpected argument " + operands.front();
        return ParseResult::kError;
    }
    // This has to wait until all words are read, since the two options may come in either order.
    // "--packets 0 --seconds 60" passes; "--packets 0" alone leaves seconds at 0, and the traffic
    // would have no limit to end it.
    if (pOptions->packets == 0 && pOptions->seconds == 0) {
        *pError = "--packets 0 needs --seconds";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

std::string HelpText()
{
    // The description needs an object to bind its handlers to; this one serves only for the text
    // and lives until that is built.
    SoakOptions ignored;
    return qzv::cli::HelpText(SoakProgram(&ignored));
}

}  // namespace qzv::soak
