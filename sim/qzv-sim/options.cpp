// Parsing of qzv-sim's options, in the programs' shared grammar; --help is
// written from the same table so it never leaves one out.
#include "options.h"

#include <cstdlib>
#include <sstream>

#include "sim/control.h"

namespace simcli {
namespace {

using qzv::cli::Option;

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
        std::optional<uint64_t> n = qzv::cli::Number(size, 65535);
        if (out->mode != sim::AclMode::kSource || !n) return false;
        out->size = static_cast<uint16_t>(*n);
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
    std::optional<uint64_t> h = qzv::cli::Number(handle, 0x0EFF);
    if (!h) return false;
    config->aclPerHandle[static_cast<uint16_t>(*h)] = settings;
    return true;
}

// An option whose value is a number up to max, stored by set.
template <typename Set>
Option NumberOption(const char* name, const char* value, const char* help, uint64_t max, Set set) {
    return {name, 0, value, help, [max, set](const std::string& v) {
                std::optional<uint64_t> n = qzv::cli::Number(v, max);
                if (!n) return "a number from 0 to " + std::to_string(max) + " expected";
                set(*n);
                return std::string();
            }};
}

Option Switch(const char* name, const char* help, std::function<void()> set) {
    return {name, 0, nullptr, help, [set](const std::string&) {
                set();
                return std::string();
            }};
}

std::string Check(bool ok, const char* expected) { return ok ? std::string() : std::string(expected); }

}  // namespace

qzv::cli::Program SimProgram(Options* o) {
    qzv::cli::Program program;
    program.name = "qzv-sim";
    program.usage = {"[OPTION]...", "--control PATH COMMAND [ARG]..."};
    program.about =
        "Simulated Bluetooth controller on a serial line (H4 framing, sleep protocol). Runs until "
        "SIGINT, SIGTERM or the control command \"quit\". The second form is a client of a running "
        "simulator's control socket (no socat needed): the options end at the COMMAND.";
    sim::Config* config = &o->config;
    program.options = {
        Switch("pty", "create a pseudo-terminal and print \"pty: /dev/pts/N\" first (default)",
               [o] { o->line.path.clear(); }),
        qzv::cli::Text("path", "DEV", "use an existing tty instead of a new pty; prints \"tty: DEV\"",
                       &o->line.path, "a path is needed"),
        qzv::cli::Text("control", "PATH",
                       "listen for control commands on a unix socket (mode 0600); with a COMMAND after the "
                       "options, send that command to the simulator listening there, print its answer and exit",
                       &o->controlPath, "a path is needed"),
        {"address", 0, "XX:XX:XX:XX:XX:XX", "BD_ADDR to report (default 00:1A:7D:DA:71:13)",
         [config](const std::string& v) {
             return Check(sim::ParseAddress(v, &config->address), "six hex pairs apart by ':' expected");
         }},
        NumberOption("lmp-subversion", "N", "LMP subversion to report (default 0x1B0F)", 0xFFFF,
                     [config](uint64_t n) { config->lmpSubversion = static_cast<uint16_t>(n); }),
        NumberOption("manufacturer", "N", "manufacturer to report (default 13)", 0xFFFF,
                     [config](uint64_t n) { config->manufacturer = static_cast<uint16_t>(n); }),
        NumberOption("idle-sleep", "MS", "offer to sleep after MS ms without traffic (default: never)", 3600000,
                     [config](uint64_t n) { config->idleSleep = std::chrono::milliseconds(n); }),
        {"acl", 0, "MODE",
         "ACL data: sink (default), echo, or source[:SIZE[:RATE[:HANDLE]]]: SIZE-byte packets, RATE per "
         "second (0 = as fast as the line goes), on HANDLE or else on every open connection",
         [config](const std::string& v) {
             return Check(ParseAcl(v, config), "sink, echo or source[:SIZE[:RATE[:HANDLE]]] expected");
         }},
        NumberOption("inquiry-results", "N", "devices an inquiry finds (default 3)", 255,
                     [config](uint64_t n) { config->inquiryResults = static_cast<int>(n); }),
        {"time-scale", 0, "F", "multiply inquiry and page times by F (default 1)",
         [config](const std::string& v) {
             char* end = nullptr;
             config->timeScale = std::strtod(v.c_str(), &end);
             return Check(!v.empty() && !*end && config->timeScale >= 0, "a number of 0 or more expected");
         }},
        Switch("reset-low", "start with the reset line low (held until \"reset-line 1\")",
               [config] { config->resetLineHigh = false; }),
        qzv::cli::Flag("pace", 0, "keep both directions to the baud rate the host set (a pty alone does not)",
                       &o->line.paceToBaud),
        qzv::cli::Flag("verbose", 0, "one line per frame on stderr", &o->verbose),
    };
    program.sections = {{"Control commands (one per line, answered \"ok ...\" or \"error ...\")",
                         qzv::cli::WrapText(sim::ControlHelp(), 2, 80)}};
    program.exits = {
        {qzv::cli::kExitOk, "stopped by SIGINT, SIGTERM or \"quit\"; client: the answer was \"ok\""},
        {qzv::cli::kExitFailed, "the line failed (a --path that is no tty, or the line broke, which ends "
                                "the simulator); client: the answer was \"error\" or the channel broke"},
        {qzv::cli::kExitMissing, "client: no simulator listens on PATH"},
    };
    program.examples = {
        {"qzv-sim --control /tmp/sim.ctl --acl echo", "a controller that echoes ACL data, on a new pty"},
        {"qzv-sim --control /tmp/sim.ctl garbage", "inject a stray byte into the running simulator's line"},
        {"qzv-sim --control /tmp/sim.ctl stats", "the running simulator's counters"},
    };
    program.firstOperandEndsOptions = true;
    return program;
}

std::optional<int> ParseOptions(int argc, char** argv, Options* out) {
    const qzv::cli::Program program = SimProgram(out);
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &out->command)) return done;
    if (!out->command.empty() && out->controlPath.empty()) {
        return qzv::cli::UsageError(program, "unexpected argument " + out->command.front() +
                                                 " (a control command needs --control PATH)");
    }
    return std::nullopt;
}

}  // namespace simcli
