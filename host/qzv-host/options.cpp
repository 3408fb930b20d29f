// qzv-host's options; --help is written from the same table as the parser
// reads, so it lists every option there is.
#include "options.h"

#include <getopt.h>

#include <sstream>

#include "sim/cli.h"

namespace qzvhost {
namespace {

enum Opt {
    kDemo = 256, kPort, kBtsnoop, kTrace, kH4, kCtl, kReg, kRoot, kLibDir, kEventLog, kDriverLog,
    kSim, kSimArg, kHelp, kVersion, kWire, kVerbose,
};

struct Described {
    option opt;
    const char* arg;
    const char* text;
};

const Described kOptions[] = {
    {{"demo", no_argument, nullptr, kDemo}, "",
     "run the demo against the simulator and exit: reset pulse, HCI Reset with the driver's "
     "configuration, Read BD_ADDR, an inquiry, an ACL exchange, sleep/wake cycles, a recovery "
     "after a garbage byte, and a summary; writes a capture, the driver's output and an event log "
     "beside bin/ unless told otherwise"},
    {{"port", required_argument, nullptr, kPort}, "PATH",
     "use this tty (a real UART, or any tty) as the controller's port instead of starting qzv-sim"},
    {{"btsnoop", required_argument, nullptr, kBtsnoop}, "FILE",
     "write every packet of both directions, as the stack sees them, to FILE (btsnoop, H4 "
     "datalink 1002; btmon -r, tshark -r)"},
    {{"wire", required_argument, nullptr, kWire}, "FILE",
     "write what crosses the controller's port to FILE (btsnoop monitor format, datalink 2001): "
     "every packet either way, the driver's own configuration included, with the sleep bytes, "
     "line settings, reset-line changes and the stack's stops, starts and recoveries as notes; "
     "FILE may be a FIFO that btmon -r reads while the host runs"},
    {{"trace", no_argument, nullptr, kTrace}, "", "print one line per packet on stdout"},
    {{"h4", required_argument, nullptr, kH4}, "unix:PATH|pty",
     "offer the stack's side as an H4 byte stream on a unix socket (mode 0600, one client at a "
     "time) or a new pseudo-terminal, whose path is printed as \"h4: pty:/dev/pts/N\"; after the "
     "bring-up the host sends no commands of its own"},
    {{"ctl", required_argument, nullptr, kCtl}, "PATH",
     "control socket for qzv-ctl (default $XDG_RUNTIME_DIR/qzv-host.ctl, else "
     "/tmp/qzv-UID/qzv-host.ctl); printed as \"ctl: PATH\""},
    {{"reg", required_argument, nullptr, kReg}, "FILE",
     "load FILE into the registry after the shipped reg/*.reg; may be repeated, later files "
     "override earlier values"},
    {{"root", required_argument, nullptr, kRoot}, "DIR",
     "the platform's root folder, whose Windows/ holds the init scripts (default: the folder "
     "above the executable's bin/)"},
    {{"lib-dir", required_argument, nullptr, kLibDir}, "DIR",
     "where the driver library qzvhci.dll (libqzvhci.so) is loaded from (default ROOT/lib)"},
    {{"event-log", required_argument, nullptr, kEventLog}, "FILE",
     "append the platform's event log (the usage-time records) to FILE; qzv-usage reads it"},
    {{"driver-log", required_argument, nullptr, kDriverLog}, "FILE",
     "write the driver's debug output to FILE, or \"-\" for stderr (default: a fresh "
     "qzv-host-driver.log, qzv-demo-driver.log with --demo, beside bin/)"},
    {{"verbose", no_argument, nullptr, kVerbose}, "",
     "the driver's debug output on stderr (the same as --driver-log -)"},
    {{"sim", required_argument, nullptr, kSim}, "PATH", "the simulator program (default: qzv-sim beside qzv-host)"},
    {{"sim-arg", required_argument, nullptr, kSimArg}, "ARG",
     "pass ARG to the simulator (e.g. --sim-arg=--idle-sleep=500); may be repeated"},
    {{"help", no_argument, nullptr, kHelp}, "", "print this help and exit (also -h)"},
    {{"version", no_argument, nullptr, kVersion}, "", "print the version and exit"},
};

}  // namespace

bool ParseOptions(int argc, char** argv, Options* out, std::string* error)
{
    std::vector<option> longOptions;
    for (const Described& d : kOptions) {
        longOptions.push_back(d.opt);
    }
    longOptions.push_back(option{nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, "hv", longOptions.data(), &index);
        if (c == -1) {
            break;
        }
        switch (c) {
        case kDemo: out->demo = true; break;
        case kPort:
            if (*optarg == '\0') {
                *error = "--port needs a path (leave the option out to use the simulator)";
                return false;
            }
            out->port = optarg;
            break;
        case kWire: out->wire = optarg; break;
        case kBtsnoop: out->btsnoop = optarg; break;
        case kTrace: out->trace = true; break;
        case kH4: out->h4 = optarg; break;
        case kCtl: out->ctl = optarg; break;
        case kReg: out->regFiles.push_back(optarg); break;
        case kRoot: out->root = optarg; break;
        case kLibDir: out->libraryDir = optarg; break;
        case kEventLog: out->eventLog = optarg; break;
        case kDriverLog: out->driverLog = optarg; break;
        case kSim: out->simProgram = optarg; break;
        case kSimArg: out->simArgs.push_back(optarg); break;
        case kHelp:
        case 'h': out->help = true; break;
        case kVersion: out->version = true; break;
        case kVerbose:
        case 'v': out->driverLog = "-"; break;
        default:
            *error = optopt != 0 ? std::string("option needs an argument or is unknown: ") + argv[optind - 1]
                                 : std::string("unknown option: ") + argv[optind - 1];
            return false;
        }
    }
    if (optind < argc) {
        *error = std::string("unexpected argument: ") + argv[optind];
        return false;
    }
    if (out->demo && !out->h4.empty()) {
        *error = "--demo and --h4 exclude each other (the demo sends its own packets)";
        return false;
    }
    if (out->demo && !out->port.empty()) {
        *error = "--demo needs the simulator; it cannot run with --port";
        return false;
    }
    if (!out->h4.empty() && out->h4 != "pty" && out->h4.rfind("unix:", 0) != 0) {
        *error = "--h4 takes unix:PATH or pty, not \"" + out->h4 + "\"";
        return false;
    }
    return true;
}

std::string HelpText(const char* program)
{
    std::ostringstream out;
    out << "Usage: " << program << " [OPTION]...\n"
        << sim::WrapText(
               "The Bluetooth stack's stand-in for the qzvhci transport driver: boots the platform "
               "from reg/*.reg and --reg files, starts the device manager (QZV1:) and the stack's "
               "device BTD0:, starts qzv-sim on a pseudo-terminal (unless --port), loads the "
               "driver through the platform loader, opens the connection, reads its parameters, "
               "registers a callback, runs a reader thread, sends HCI Reset (which brings the "
               "driver's configuration) and Read BD_ADDR. Then, unless --demo, it prints \"ready\" "
               "and stays up until SIGINT or SIGTERM, serving qzv-ctl and, with --h4, other host "
               "software; Ctrl-C closes the transport cleanly. BTD0: carries out the driver's stop "
               "(close, then the hardware-change event) and start (open, then HCI Reset).",
               0)
        << "\nOptions:\n";
    for (const Described& d : kOptions) {
        std::string head = std::string("  ") + (d.opt.val == kHelp ? "-h, " : "") +
                           (d.opt.val == kVerbose ? "-v, " : "") + "--" + d.opt.name +
                           (*d.arg ? std::string(" ") + d.arg : "");
        out << head << "\n" << sim::WrapText(d.text, 6, 80);
    }
    out << "\nExit status:\n"
        << "  0  done (--demo: every step passed; otherwise stopped by SIGINT or SIGTERM)\n"
        << "  1  the bring-up failed, a demo step failed, a capture or the driver log is\n"
        << "     incomplete, or a stop came while waiting for a capture FIFO's reader\n"
        << "  2  bad command line\n"
        << "  3  the driver library or the simulator program is missing, a .reg file is bad\n"
        << "     (or a folder), or a platform service cannot start\n"
        << "  4  the port cannot be opened, or the simulator cannot be started\n"
        << "Each failure is one line on stderr; the driver's own lines go to its log.\n";
    return out.str();
}

}  // namespace qzvhost
