// qzv-host's options, in the programs' shared grammar; --help is written
// from the same table as the parser reads.
#include "options.h"

namespace qzvhost {
using qzv::cli::Example;
using qzv::cli::Flag;
using qzv::cli::List;
using qzv::cli::Text;

// Binds each option to a field of *out through a pointer, or through a lambda that holds a copy of
// the pointer. Both are used after this function has returned, so *out has to live through the
// parsing. The fields keep what the user typed, and most defaults named in the help texts are
// filled in later by ResolvePaths, which takes an empty string as "not given".
qzv::cli::Program HostProgram(Options* out)
{
    qzv::cli::Program program;
    program.name = "qzv-host";
    // No operand is shown because none is taken; ParseOptions turns down whatever Parse leaves
    // over.
    program.usage = {"[OPTION]..."};
    program.about =
        "The Bluetooth stack's stand-in for the qzvhci transport driver: boots the platform "
        "from reg/*.reg and --reg files, starts the device manager (QZV1:) and the stack's "
        "device BTD0:, starts qzv-sim on a pseudo-terminal (unless --port), loads the "
        "driver through the platform loader, opens the connection, reads its parameters, "
        "registers a callback, runs a reader thread, sends HCI Reset (which brings the "
        "driver's configuration) and Read BD_ADDR. Then, unless --demo, it prints \"ready\" "
        "and stays up until SIGINT or SIGTERM, serving qzv-ctl and, with --h4, other host "
        "software; Ctrl-C closes the transport cleanly. BTD0: carries out the driver's stop "
        "(close, then the hardware-change event) and start (open, then HCI Reset).";
    program.options = {
        Flag("demo", 0,
             "run the demo against the simulator and exit: reset pulse, HCI Reset with the driver's "
             "configuration, Read BD_ADDR, an inquiry, an ACL exchange, sleep/wake cycles, a recovery "
             "after a garbage byte, and a summary; writes the captures, the driver's output and an "
             "event log beside bin/ unless told otherwise",
             &out->demo),
        Text("port", "PATH",
             "use this tty (a real UART, or any tty) as the controller's port instead of starting qzv-sim",
             &out->port, "a path is needed (leave the option out to use the simulator)"),
        Text("btsnoop", "FILE",
             "write every packet of both directions, as the stack sees them, to FILE (btsnoop, H4 "
             "datalink 1002; btmon -r, tshark -r)",
             &out->btsnoop),
        Text("wire", "FILE",
             "write what crosses the controller's port to FILE (btsnoop monitor format, datalink 2001): "
             "every packet either way, the driver's own configuration included, with the sleep bytes, "
             "line settings, reset-line changes, the driver's debug lines and the stack's stops, "
             "starts and recoveries as notes; FILE may be a FIFO that btmon -r reads while the host runs",
             &out->wire),
        Text("timeline", "FILE",
             "write both views to FILE, in one order on one clock (btsnoop monitor format, datalink "
             "2001): controller index 0 is the wire (as --wire, notes included), index 1 the stack's "
             "side (as --btsnoop); FILE may be a FIFO",
             &out->timeline),
        Flag("trace", 0, "print one line per packet on stdout", &out->trace),
        {"h4", 0, "unix:PATH|pty",
         "offer the stack's side as an H4 byte stream on a unix socket (mode 0600, one client at a "
         "time) or a new pseudo-terminal, whose path is printed as \"h4: pty:/dev/pts/N\"; after the "
         "bring-up the host sends no commands of its own",
         [out](const std::string& v) {
             // The handler's result is the error text, and an empty string accepts the value.
             // rfind with start 0 can match only at the very beginning, so it is a prefix test:
             // "pty" and "unix:/tmp/h4" pass, "tcp:1" does not. What follows "unix:" is not looked
             // at here; H4Endpoint::Open gets the whole string.
             out->h4 = v;
             return v == "pty" || v.rfind("unix:", 0) == 0 ? std::string() : std::string("unix:PATH or pty expected");
         }},
        Text("ctl", "PATH",
             "control socket for qzv-ctl (default $QZV_CTL when set, else $XDG_RUNTIME_DIR/qzv-host.ctl, "
             "else /tmp/qzv-UID/qzv-host.ctl); printed as \"ctl: PATH\"",
             &out->ctl),
        List("reg", "FILE",
             "load FILE into the registry after the shipped reg/*.reg; may be repeated, later files "
             "override earlier values",
             &out->regFiles),
        Text("root", "DIR",
             "the platform's root folder, whose Windows/ holds the init scripts (default: the folder "
             "above the executable's bin/)",
             &out->root),
        Text("lib-dir", "DIR", "where the driver library qzvhci.dll (libqzvhci.so) is loaded from (default ROOT/lib)",
             &out->libraryDir),
        Text("event-log", "FILE", "append the platform's event log (the usage-time records) to FILE; qzv-usage reads it",
             &out->eventLog),
        Text("driver-log", "FILE",
             "write the driver's debug output to FILE, or \"-\" for stderr (default: a fresh "
             "qzv-host-driver.log, qzv-demo-driver.log with --demo, beside bin/)",
             &out->driverLog),
        {"verbose", 'v', nullptr, "the driver's debug output on stderr (the same as --driver-log -)",
         [out](const std::string&) {
             // Shares its field with --driver-log, so the one applied last stays. ResolvePaths
             // turns "-" into an empty path, which BootPlatform takes as stderr.
             out->driverLog = "-";
             return std::string();
         }},
        Text("sim", "PATH", "the simulator program (default: qzv-sim beside qzv-host)", &out->simProgram),
        List("sim-arg", "ARG", "pass ARG to the simulator (e.g. --sim-arg=--idle-sleep=500); may be repeated",
             &out->simArgs),
    };
    // Run returns these codes under the names in options.h: kExitMissing is kExitPlatform there
    // and kExitRefused is kExitPort. A new failure in run.cpp should take the code whose row
    // describes it, or the row has to change too.
    program.exits = {
        {qzv::cli::kExitOk, "--demo: every step passed; otherwise stopped by SIGINT or SIGTERM"},
        {qzv::cli::kExitFailed,
         "the bring-up failed, a demo step failed, a capture or the driver log is incomplete, or a "
         "stop came while waiting for a capture FIFO's reader"},
        {qzv::cli::kExitMissing,
         "another qzv-host serves the control socket, the platform root, the driver library or the "
         "simulator program is missing, a .reg file is bad (or a folder), a capture or the driver "
         "log cannot be created, or a platform service cannot start"},
        {qzv::cli::kExitRefused, "the port cannot be opened, or the simulator cannot be started"},
    };
    program.exitNote = "Each failure is one line on stderr; the driver's own lines go to its log.";
    program.examples = {
        Example{"qzv-host --demo", "the demo against the simulator, with its captures beside bin/"},
        Example{"qzv-host --wire wire.btsnoop --trace", "stay up for qzv-ctl, tracing every packet, "
                                                        "with the wire capture for btmon -r"},
        Example{"qzv-host --h4 pty", "offer the transport on a pseudo-terminal for btattach -P h4"},
    };
    return program;
}

// Parses first, because the checks after it compare fields that Parse has just filled. When a code
// is returned, *out may already be partly filled and must not be used for a run; main returns at
// once in that case.
std::optional<int> ParseOptions(int argc, char** argv, Options* out)
{
    const qzv::cli::Program program = HostProgram(out);
    std::vector<std::string> operands;
    // A value here means that the run is over, and it is handed on as the exit code. It may well
    // be 0, so the test is for presence and not for a nonzero code.
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &operands)) {
        return done;
    }
    // Only the first stray word is named: "qzv-host foo bar" complains about foo. The test for
    // empty also makes front() valid.
    if (!operands.empty()) {
        return qzv::cli::UsageError(program, "unexpected argument " + operands.front());
    }
    // StartServices gives the stack one consumer and asks for h4 first. With both options the
    // packets would go to the endpoint, and the queue that the demo is given would get none.
    if (out->demo && !out->h4.empty()) {
        return qzv::cli::UsageError(program, "--demo and --h4 exclude each other (the demo sends its own packets)");
    }
    // Run dereferences host.sim and host.resetWire for the demo, and StartPort creates those two
    // only when no port is given. This check is what keeps both pointers from being null there.
    if (out->demo && !out->port.empty()) {
        return qzv::cli::UsageError(program, "--demo needs the simulator; it cannot run with --port");
    }
    return std::nullopt;
}

}  // namespace qzvhost
