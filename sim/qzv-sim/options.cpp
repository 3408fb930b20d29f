// Parsing of qzv-sim's options; --help is written from the same table of
// long options so it never leaves one out.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/cli.h"
#include "sim/control.h"

namespace simcli {
namespace {

enum Opt {
    kPty = 256, kPath, kControl, kAddress, kLmpSubversion, kManufacturer, kIdleSleep, kAcl,
    kInquiryResults, kTimeScale, kResetLow, kPace, kVerbose, kHelp, kVersion,
};

struct Described {
    option opt;
    const char* arg;
    const char* text;
};

const Described kOptions[] = {
    {{"pty", no_argument, nullptr, kPty}, "", "create a pseudo-terminal and print \"pty: /dev/pts/N\" first (default)"},
    {{"path", required_argument, nullptr, kPath}, "DEV", "use an existing tty instead of a new pty; prints \"tty: DEV\""},
    {{"control", required_argument, nullptr, kControl}, "PATH", "listen for control commands on a unix socket (mode 0600); with a COMMAND after the options, send that command to the simulator listening there, print its answer and exit"},
    {{"address", required_argument, nullptr, kAddress}, "XX:XX:XX:XX:XX:XX", "BD_ADDR to report (default 00:1A:7D:DA:71:13)"},
    {{"lmp-subversion", required_argument, nullptr, kLmpSubversion}, "N", "LMP subversion to report (default 0x1B0F)"},
    {{"manufacturer", required_argument, nullptr, kManufacturer}, "N", "manufacturer to report (default 13)"},
    {{"idle-sleep", required_argument, nullptr, kIdleSleep}, "MS", "offer to sleep after MS ms without traffic (default: never)"},
    {{"acl", required_argument, nullptr, kAcl}, "MODE", "ACL data: sink (default), echo, or source[:SIZE[:RATE[:HANDLE]]]: SIZE-byte packets, RATE per second (0 = as fast as the line goes), on HANDLE or else on every open connection"},
    {{"inquiry-results", required_argument, nullptr, kInquiryResults}, "N", "devices an inquiry finds (default 3)"},
    {{"time-scale", required_argument, nullptr, kTimeScale}, "F", "multiply inquiry and page times by F (default 1)"},
    {{"reset-low", no_argument, nullptr, kResetLow}, "", "start with the reset line low (held until \"reset-line 1\")"},
    {{"pace", no_argument, nullptr, kPace}, "", "keep both directions to the baud rate the host set (a pty alone does not)"},
    {{"verbose", no_argument, nullptr, kVerbose}, "", "one line per frame on stderr"},
    {{"help", no_argument, nullptr, kHelp}, "", "print this help and exit (also -h)"},
    {{"version", no_argument, nullptr, kVersion}, "", "print the version and exit"},
};

bool Number(const char* text, unsigned long max, unsigned long* out) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno || *end || end == text || text[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

bool ParseAcl(const std::string& text, sim::Config* config) {
    sim::AclSettings settings;
    sim::AclSettings* out = &settings;
    std::istringstream parts(text);
    std::string mode, size, rate, handle, extra;
    std::getline(parts, mode, ':');
    std::getline(parts, size, ':');
    std::getline(parts, rate, ':');
    std::getline(parts, handle, ':');
    if (std::getline(parts, extra) || !sim::ParseAclMode(mode, &out->mode)) return false;
    if (!size.empty() || !rate.empty()) {
        unsigned long n;
        if (out->mode != sim::AclMode::kSource || !Number(size.c_str(), 65535, &n)) return false;
        out->size = static_cast<uint16_t>(n);
        if (!rate.empty()) {
            char* end = nullptr;
            out->rate = std::strtod(rate.c_str(), &end);
            if (*end || !(out->rate >= 0)) return false;
        }
    }
    if (handle.empty()) {
        config->acl = settings;
        return true;
    }
    unsigned long h;
    if (!Number(handle.c_str(), 0x0EFF, &h)) return false;
    config->aclPerHandle[static_cast<uint16_t>(h)] = settings;
    return true;
}

bool Apply(int code, const char* arg, Options* o) {
    unsigned long n = 0;
    switch (code) {
    case kPty: o->line.path.clear(); return true;
    case kPath: o->line.path = arg; return !o->line.path.empty();
    case kControl: o->controlPath = arg; return !o->controlPath.empty();
    case kAddress: return sim::ParseAddress(arg, &o->config.address);
    case kLmpSubversion:
        if (!Number(arg, 0xFFFF, &n)) return false;
        o->config.lmpSubversion = static_cast<uint16_t>(n);
        return true;
    case kManufacturer:
        if (!Number(arg, 0xFFFF, &n)) return false;
        o->config.manufacturer = static_cast<uint16_t>(n);
        return true;
    case kIdleSleep:
        if (!Number(arg, 3600000, &n)) return false;
        o->config.idleSleep = std::chrono::milliseconds(n);
        return true;
    case kAcl: return ParseAcl(arg, &o->config);
    case kInquiryResults:
        if (!Number(arg, 255, &n)) return false;
        o->config.inquiryResults = static_cast<int>(n);
        return true;
    case kTimeScale: {
        char* end = nullptr;
        o->config.timeScale = std::strtod(arg, &end);
        return !*end && o->config.timeScale >= 0;
    }
    case kResetLow: o->config.resetLineHigh = false; return true;
    case kPace: o->line.paceToBaud = true; return true;
    case kVerbose: o->verbose = true; return true;
    case kHelp:
    case 'h': o->help = true; return true;
    case kVersion: o->version = true; return true;
    }
    return false;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
    std::vector<option> longOptions;
    for (const Described& d : kOptions) longOptions.push_back(d.opt);
    longOptions.push_back(option{nullptr, 0, nullptr, 0});
    optind = 1;
    opterr = 0;
    for (;;) {
        int index = -1;
        // "+": options end at the first word, so a client command's own
        // words ("split-at 3 100") are not taken for options.
        int code = getopt_long(argc, argv, "+h", longOptions.data(), &index);
        if (code == -1) break;
        if (code == '?' || code == ':') {
            *error = std::string("unknown option or missing value: ") + argv[optind - 1];
            return false;
        }
        if (!Apply(code, optarg, out)) {
            *error = index < 0 ? std::string("bad option")
                               : std::string("bad value for --") + longOptions[static_cast<size_t>(index)].name +
                                     ": " + (optarg ? optarg : "");
            return false;
        }
    }
    out->command.assign(argv + optind, argv + argc);
    if (!out->command.empty() && out->controlPath.empty()) {
        *error = std::string("unexpected argument: ") + out->command.front() +
                 " (a control command needs --control PATH)";
        return false;
    }
    return true;
}

std::string HelpText(const char* program) {
    std::ostringstream out;
    out << "Usage: " << program << " [OPTION]...\n"
        << "   or: " << program << " --control PATH COMMAND [ARG]...\n"
        << "Simulated Bluetooth controller on a serial line (H4 framing, sleep protocol).\n"
        << "Runs until SIGINT, SIGTERM or the control command \"quit\". The second form is\n"
        << "a client of a running simulator's control socket (no socat needed).\n\n";
    for (const Described& d : kOptions) {
        std::string left = std::string("  ") + (d.opt.val == kHelp ? "-h, " : "") + "--" + d.opt.name +
                           (d.arg[0] ? std::string(" ") + d.arg : "");
        out << left << "\n" << sim::WrapText(d.text, 6, 80);
    }
    out << "\nControl commands (one per line, answered \"ok ...\" or \"error ...\"):\n"
        << sim::WrapText(sim::ControlHelp(), 2, 80)
        << "\nExit status:\n"
        << "  0  stopped by SIGINT, SIGTERM or \"quit\"; client: the answer was \"ok\"\n"
        << "  1  the line failed (a --path that is no tty, or the line broke, which ends\n"
        << "     the simulator); client: the answer was \"error\" or the channel broke\n"
        << "  2  bad command line\n"
        << "  3  client: no simulator listens on PATH\n";
    return out.str();
}

}  // namespace simcli
