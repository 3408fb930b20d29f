// The host's run. Components are made in dependency order and taken down
// in the reverse one by Teardown, so that nothing the driver may still
// call (BTD0:, the reset wire, the callback) goes before the transport is
// closed.
#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ce/host.h"
#include "ce/host/device_manager.h"
#include "ce/host/event_log.h"
#include "ce/host/serial.h"
#include "host/lib/console.h"
#include "host/lib/ctl_path.h"
#include "host/lib/ctl_server.h"
#include "host/lib/delivered_queue.h"
#include "host/lib/demo.h"
#include "host/lib/driver_library.h"
#include "host/lib/h4_endpoint.h"
#include "host/lib/host_stats.h"
#include "host/lib/init_script_watch.h"
#include "host/lib/monitor.h"
#include "host/lib/packet_tap.h"
#include "host/lib/platform_boot.h"
#include "host/lib/reset_wire.h"
#include "host/lib/sim_process.h"
#include "host/lib/stack.h"
#include "host/lib/stack_device.h"
#include "host/lib/temp_dir.h"
#include "host/lib/timeline_capture.h"
#include "host/lib/wire_capture.h"
#include "signal_watcher.h"

namespace qzvhost {
namespace {

using namespace qzv::host;

// A private folder for the simulator's control socket, removed at the end.
std::string RunBase()
{
    // Takes the variable only when it holds an absolute path: /run/user/1000 is used, while unset,
    // empty or "run" gives /tmp. This is just the parent; StartPort hands it to TempDir, which
    // makes the folder itself.
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    return base && *base == '/' ? base : "/tmp";
}

// The options with their defaults filled in. An empty capture, event log or ctl path still has a
// meaning after this: that feature is off for the run.
struct Paths {
    std::string root;
    std::string libraryDir;
    std::string regDir;
    std::string simProgram;
    std::string btsnoop;
    std::string wire;
    std::string timeline;
    std::string driverLog;  // empty: stderr
    std::string eventLog;
    std::string ctl;
    std::vector<std::string> fresh;  // default files, replaced each run
};

// Works out names only and touches no file, so Run can call it before it claims the control
// socket. With the program in /opt/q/bin, build is /opt/q and the simulator defaults to
// /opt/q/bin/qzv-sim.
Paths ResolvePaths(const Options& options)
{
    const std::string bin = ExecutableDirectory();
    const std::string build = ParentDirectory(bin);
    Paths paths;
    paths.root = options.root.empty() ? build : options.root;
    paths.libraryDir = options.libraryDir.empty() ? build + "/lib" : options.libraryDir;
    paths.regDir = build + "/reg";
    paths.simProgram = options.simProgram.empty() ? bin + "/qzv-sim" : options.simProgram;
    paths.btsnoop = options.btsnoop;
    paths.wire = options.wire;
    paths.timeline = options.timeline;
    paths.driverLog = options.driverLog == "-" ? std::string() : options.driverLog;
    paths.eventLog = options.eventLog;
    // The host's own files go beside bin/, fresh for each run (removed
    // only once this host owns its control socket).
    auto fresh = [&](const std::string& given, const std::string& name) {
        // A path the user gave is returned as it is and stays out of paths.fresh, so Run never
        // unlinks it; a FIFO named on the command line survives. The result is a copy, because a
        // later push_back may move the strings in the vector.
        if (!given.empty()) {
            return given;
        }
        paths.fresh.push_back(paths.root + "/" + name);
        return paths.fresh.back();
    };
    if (options.demo) {
        paths.btsnoop = fresh(options.btsnoop, "qzv-demo.btsnoop");
        paths.wire = fresh(options.wire, "qzv-demo-wire.btsnoop");
        paths.timeline = fresh(options.timeline, "qzv-demo-timeline.btsnoop");
        paths.driverLog = options.driverLog == "-" ? std::string() : fresh(options.driverLog, "qzv-demo-driver.log");
        paths.eventLog = fresh(options.eventLog, "qzv-demo.celog");
    } else {
        paths.ctl = options.ctl.empty() ? DefaultCtlPath() : options.ctl;
        paths.driverLog = options.driverLog == "-" ? std::string() : fresh(options.driverLog, "qzv-host-driver.log");
    }
    // A demo serves no control socket by default: ctl stays empty, which skips both the claim in
    // Run and the CtlServer. Naming --ctl brings both back.
    if (options.demo && !options.ctl.empty()) {
        paths.ctl = options.ctl;
    }
    return paths;
}

// Owns every part of the run. Teardown takes down the parts that hold references to each other in
// a fixed order; what it leaves, such as tap, scripts, wire and timeline, goes afterwards in
// reverse order of declaration. The stack is built on tap and scripts on *wire, so moving a member
// can break a reference that is still in use.
struct Host {
    // First, so they go last: they record the transport's close (the
    // timeline takes what the wire capture and the tap give it).
    TimelineCapture timeline;
    std::unique_ptr<WireCapture> wire;
    std::unique_ptr<InitScriptWatch> scripts;
    std::optional<TempDir> runDir;  // made only for a simulator
    PacketTap tap;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<ResetWire> resetWire;
    std::unique_ptr<DriverLibrary> library;
    std::unique_ptr<Stack> stack;
    DeliveredQueue delivered;
    // The driver's recovery thread may report a restart while the host
    // shuts down; the endpoint goes only under this lock.
    std::mutex endpointMutex;
    std::unique_ptr<H4Endpoint> endpoint;
    std::unique_ptr<StackDeviceRegistration> btd;
    bool deviceManager = false;
    std::unique_ptr<CtlServer> ctl;
    std::unique_ptr<SignalWatcher> watcher;

    // Covers the early returns of Run and exceptions, where only some parts exist. After a normal
    // run it is the second call, which finds the pointers null and the flag false.
    ~Host() { Teardown(); }

    void Teardown()
    {
        // The control server goes first, since its hooks dereference the stack, the wire capture
        // and the script watch.
        ctl.reset();
        // Shutdown comes before any part is destroyed, while the endpoint, BTD0:, the reset wire
        // and the simulator can still serve a transport that is closing. The Stack object itself
        // stays until those that refer to it are gone.
        if (stack) {
            stack->Shutdown();
        }
        delivered.Close();
        {
            // The link listener takes the same lock and tests the pointer, so a restart reported
            // now either finishes with the endpoint first or finds it null.
            std::lock_guard<std::mutex> lock(endpointMutex);
            endpoint.reset();
        }
        btd.reset();
        if (deviceManager) {
            ce::StopDeviceManager();
            deviceManager = false;
        }
        // The watcher's callback uses the stack and the queue, so it has to go before
        // stack.reset().
        watcher.reset();
        // The reset wire was built on *sim and therefore goes before it.
        resetWire.reset();
        sim.reset();
        stack.reset();
        // The stack was made from the library's entry, so the library is let go after the stack.
        if (library) {
            library->KeepLoaded();
            library.reset();
        }
    }
};

// qzv-ctl's cmd and stats, served from the stack and the wire capture.
CtlHooks CtlHooksFor(Host& host)
{
    // The lambdas outlive this function. They refer to the Host itself and copy stackReads, a
    // local that is gone once the hooks are returned.
    CtlHooks hooks;
    // While the stack reads, the answer is taken from its stream (before
    // the H4 client sees it); once it has let go (test mode keeps the link
    // after its close), the driver consumes what the controller sends and
    // only the wire shows the answer.
    auto stackReads = [&host] {
        // Asked anew at each request, so the source of the answer follows the stack as it stops
        // and starts.
        return host.stack->Gate().GetState() == TransportGate::State::kUp;
    };
    hooks.awaitAnswer = [&host, stackReads](uint16_t opcode, const std::function<bool()>& send,
                                            std::chrono::milliseconds limit) {
        return stackReads() ? host.stack->AwaitAnswer(opcode, send, limit)
                            : host.wire->AwaitAnswer(opcode, send, limit);
    };
    hooks.answerSource = [stackReads] {
        return stackReads() ? std::string("watched in the stack's stream")
                            : std::string("watched on the wire: the stack has let go of the "
                                          "transport, so nobody reads the controller's answers");
    };
    hooks.controllerRunning = [&host]() -> std::optional<bool> {
        // The level has three states: -1, no change seen yet, becomes nullopt; 0, held in reset,
        // becomes false; 1 becomes true.
        const int level = host.wire->Stats().resetLevel;
        return level < 0 ? std::nullopt : std::optional<bool>(level != 0);
    };
    // The simulator is passed as a plain pointer because it is null when the host runs with
    // --port.
    hooks.stats = [&host] {
        return HostStats(*host.wire, host.tap, *host.stack, *host.scripts, host.sim.get());
    };
    return hooks;
}

enum class OpenResult { kOpen, kFailed, kStopped };

// A capture that is a FIFO waits for its reader (btmon -r FIFO), as long
// as it takes; Ctrl-C ends the wait (the watcher does not run yet).
OpenResult OpenCapture(const std::string& path, const std::function<bool(std::string*)>& open,
                       const std::function<bool()>& noReader, std::string* error)
{
    bool told = false;
    // Tries again only while noReader() blames the missing reader; any other failure ends the loop
    // at once with open's reason in *error. A regular file normally opens on the first try.
    while (!open(error)) {
        if (!noReader()) {
            return OpenResult::kFailed;
        }
        if (!told) {
            PrintLine("waiting for a reader of the FIFO " + path);
            told = true;
        }
        // This is both the pause between two tries and the check for Ctrl-C. main has blocked the
        // stop signals, so they do not end the process here but have to be asked for.
        if (StopSignalWithin(std::chrono::milliseconds(100))) {
            return OpenResult::kStopped;
        }
    }
    return OpenResult::kOpen;
}

int Fail(int code, const std::string& message)
{
    PrintError(message);
    return code;
}

// A stop before the capture's reader came: nothing ran, nothing was
// captured, and a script must not take that for a finished run.
int StoppedWaiting(const std::string& fifo)
{
    return Fail(kExitFailed, "stopped while waiting for a reader of the FIFO " + fifo + "; nothing was captured");
}

// Opens the port only to see whether that works and closes it again, which gives a clear error and
// its own exit code before the driver is loaded.
bool CheckPort(const std::string& path, std::string* error)
{
    // O_NONBLOCK keeps the open from waiting for a modem's carrier, and O_NOCTTY keeps the tty
    // from becoming the host's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the port " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Sets up what the driver finds when it is loaded: debug output, file root, library folder,
// registry and event log. kExitOk means carry on; any other code has already been reported through
// Fail.
int BootPlatform(const Options& options, const Paths& paths)
{
    // Before the files that default to it: the root is what is wrong.
    if (!std::filesystem::is_directory(paths.root)) {
        return Fail(kExitPlatform, "the platform root " + paths.root + " is missing or not a folder");
    }
    if (paths.driverLog.empty()) {
        ce::SetDebugSinkStderr();
    } else if (!ce::SetDebugSinkFile(paths.driverLog)) {
        return Fail(kExitPlatform, "cannot write the driver's output to " + paths.driverLog);
    } else if (!options.demo) {
        PrintLine("driver-log: " + paths.driverLog);
    }
    ce::SetFileRoot(paths.root);
    ce::SetLibraryDirectory(paths.libraryDir);
    // Only a warning, because the host can run without an init script.
    if (!std::filesystem::is_directory(paths.root + "/Windows")) {
        PrintError("warning: " + paths.root + "/Windows does not exist; the driver will find no init script");
    }
    std::vector<std::string> files = RegFilesIn(paths.regDir);
    if (files.empty()) {
        return Fail(kExitPlatform, "no shipped .reg files in " + paths.regDir);
    }
    // Order matters: the user's files come after the shipped ones, so that their values override
    // the earlier ones.
    files.insert(files.end(), options.regFiles.begin(), options.regFiles.end());
    std::string error;
    if (!LoadRegFiles(files, &error)) {
        return Fail(kExitPlatform, "registry: " + error);
    }
    if (!paths.eventLog.empty() && !ce::SetEventLogPath(paths.eventLog)) {
        return Fail(kExitPlatform, "cannot use the event log " + paths.eventLog);
    }
    return kExitOk;
}

// Settles which tty stands behind the transport's port, either the user's or the pseudo-terminal
// of a fresh simulator, and maps the port name to it. This has to be done before BringUp opens the
// connection.
int StartPort(const Options& options, const Paths& paths, Host& host)
{
    std::string error;
    std::string portPath = options.port;
    if (!portPath.empty()) {
        if (!CheckPort(portPath, &error)) {
            return Fail(kExitPort, error);
        }
        PrintLine("port: " + portPath);
    } else {
        // Checked before the folder is made, and with a code of its own: a missing program is
        // kExitPlatform, while one that is there but fails to start is kExitPort.
        if (::access(paths.simProgram.c_str(), X_OK) != 0) {
            return Fail(kExitPlatform, "the simulator " + paths.simProgram + " is missing (" +
                                           std::strerror(errno) + "); build it, or give --sim or --port");
        }
        host.runDir.emplace("qzv-host", RunBase());
        if (!host.runDir->Ok()) {
            return Fail(kExitPlatform, "cannot create a folder for the simulator's socket: " +
                                           host.runDir->Error());
        }
        // The control socket lies in runDir, so that folder must outlast the simulator; Teardown
        // ends the simulator while runDir is still a live member of Host.
        host.sim = SimProcess::Start(paths.simProgram, options.simArgs, host.runDir->Path() + "/sim.ctl", &error);
        if (!host.sim) {
            return Fail(kExitPort, error);
        }
        portPath = host.sim->PtyPath();
        PrintLine("sim-control: " + host.sim->ControlPath());
        host.resetWire = std::make_unique<ResetWire>(*host.sim, TransportResetPin());
        PrintLine("pty: " + portPath);
    }
    if (!ce::SetSerialPortPath(TransportPortName(), portPath)) {
        return Fail(kExitPlatform,
                    "cannot map the transport's port " + Quoted(TransportPortName()) + " to " + portPath);
    }
    return kExitOk;
}

// Builds the parts from the driver library upwards. After a failure it just returns the code, and
// Host's destructor takes down whatever was already made.
int StartServices(const Options& options, const Paths& paths, Host& host)
{
    std::string error;
    host.library = DriverLibrary::Load("qzvhci.dll", &error);
    if (!host.library) {
        return Fail(kExitPlatform, error);
    }
    host.stack = std::make_unique<Stack>(host.library->Entry(), host.tap);
    WireCapture& wire = *host.wire;
    host.stack->SetNotes([&wire](const std::string& text) {
        PrintLine("stack: " + text);
        wire.SystemNote("stack: " + text);
    });
    // Runs on each change of the link, on whichever thread reports it. The wire index gets its
    // open and close through WireCapture, while the stack's index has to be recorded here, so the
    // timeline shows both.
    host.stack->SetLinkListener([&host](LinkEvent event, bool recovery) {
        switch (event) {
        case LinkEvent::kOpening:
            host.wire->SystemNote("stack: HCI_OpenConnection");
            host.wire->LinkOpening();
            host.timeline.Record(kTimelineStackIndex, kMonOpenIndex, {}, std::chrono::system_clock::now());
            break;
        case LinkEvent::kClosed:
            host.wire->LinkClosed();
            host.timeline.Record(kTimelineStackIndex, kMonCloseIndex, {}, std::chrono::system_clock::now());
            host.wire->SystemNote("stack: HCI_CloseConnection done");
            break;
        case LinkEvent::kRestarted: {
            host.wire->SystemNote(recovery ? "recovery: the driver restarted the transport"
                                           : "stack: the transport is up again");
            // The driver's recovery can report a restart during Teardown. Without the lock the
            // endpoint could be destroyed between the test and the call.
            std::lock_guard<std::mutex> lock(host.endpointMutex);
            if (host.endpoint) {
                host.endpoint->TransportRestarted();
            }
            break;
        }
        }
    });
    // Does by itself only what ends the run, Shutdown and closing the queue; the parts are
    // destroyed later by Teardown on the main thread.
    host.watcher = std::make_unique<SignalWatcher>([&host] {
        PrintLine("stopping");
        host.stack->Shutdown();
        host.delivered.Close();
    });
    if (!options.h4.empty()) {
        host.endpoint = H4Endpoint::Open(options.h4, *host.stack,
                                         [](const std::string& text) { PrintLine(text); }, &error);
        if (!host.endpoint) {
            return Fail(kExitPlatform, "h4: " + error);
        }
        // The consumer keeps a bare pointer and takes no lock. It relies on Teardown shutting the
        // stack down before it resets the endpoint.
        H4Endpoint* endpoint = host.endpoint.get();
        host.stack->SetConsumer([endpoint](const Bytes& packet) { endpoint->Deliver(packet); });
    } else if (options.demo) {
        host.stack->SetConsumer([&host](const Bytes& packet) { host.delivered.Push(packet); });
    }
    // BTD0: is registered before the device manager starts, and the consumer is already set by
    // then.
    host.btd = StackDeviceRegistration::Register(*host.stack, &error);
    if (!host.btd) {
        return Fail(kExitPlatform, error);
    }
    if (!ce::StartDeviceManager(&error)) {
        return Fail(kExitPlatform, "device manager: " + error);
    }
    // Set only after a successful start, so that Teardown does not stop a device manager that
    // never ran.
    host.deviceManager = true;
    // Comes last because a request can arrive as soon as the socket is served, and the hooks use
    // the stack, the wire capture and the script watch without null checks.
    if (!paths.ctl.empty()) {
        host.ctl = CtlServer::Start(paths.ctl, CtlHooksFor(host), &error);
        if (!host.ctl) {
            return Fail(kExitPlatform, "control socket: " + error);
        }
        PrintLine("ctl: " + host.ctl->Path());
    }
    return kExitOk;
}

}  // namespace

// Runs the whole life of the host and returns its exit code. The order is claim, old files,
// platform, captures, port, services, bring-up, then the demo or the wait for a stop, and at the
// end teardown and the check of the captures.
int Run(const Options& options)
{
    const Paths paths = ResolvePaths(options);
    // First of all: a host refused here has touched nothing of the one
    // that serves this control socket.
    std::unique_ptr<CtlClaim> claim;
    if (!paths.ctl.empty()) {
        std::string error;
        claim = CtlClaim::Take(paths.ctl, &error);
        if (!claim) {
            return Fail(kExitPlatform, "control socket: " + error);
        }
    }
    // Only default files are removed, and a failing unlink is ignored because on a first run there
    // is nothing to remove. The event log is appended to, so without this a demo would add to the
    // records of the previous one.
    for (const std::string& path : paths.fresh) {
        ::unlink(path.c_str());
    }
    if (int code = BootPlatform(options, paths); code != kExitOk) {
        return code;
    }
    // Declared after claim and so destroyed before it: on every return path the control socket
    // stays claimed until the teardown is finished.
    Host host;
    host.tap.SetTrace(options.trace);
    // Made before the port and the driver are started, so that the capture sees the first bytes
    // and the first change of the reset line.
    host.wire = std::make_unique<WireCapture>(TransportPortName(), TransportResetPin());
    host.scripts = std::make_unique<InitScriptWatch>(*host.wire);
    // A ResetWire exists only together with the simulator, so an empty port means that the line
    // reaches a controller.
    host.wire->SetResetLineWired(options.port.empty());
    std::string error;
    if (!paths.wire.empty()) {
        const OpenResult opened = OpenCapture(
            paths.wire, [&](std::string* why) { return host.wire->OpenFile(paths.wire, why); },
            [&] { return host.wire->NoReader(); }, &error);
        if (opened != OpenResult::kOpen) {
            return opened == OpenResult::kStopped ? StoppedWaiting(paths.wire) : Fail(kExitPlatform, error);
        }
        PrintLine("wire: " + paths.wire);
    }
    if (!paths.timeline.empty()) {
        const OpenResult opened = OpenCapture(
            paths.timeline,
            [&](std::string* why) { return host.timeline.Open(paths.timeline, TransportPortName(), why); },
            [&] { return host.timeline.NoReader(); }, &error);
        if (opened != OpenResult::kOpen) {
            return opened == OpenResult::kStopped ? kExitOk : Fail(kExitPlatform, error);
        }
        // Both sources are connected before the port is opened, so the timeline holds the traffic
        // of both sides from the start.
        host.wire->SetTimeline(&host.timeline);
        host.tap.SetTimeline(&host.timeline);
        PrintLine("timeline: " + paths.timeline);
    }
    if (!paths.btsnoop.empty()) {
        const OpenResult opened = OpenCapture(
            paths.btsnoop, [&](std::string* why) { return host.tap.OpenCapture(paths.btsnoop, why); },
            [&] { return host.tap.NoReader(); }, &error);
        if (opened != OpenResult::kOpen) {
            return opened == OpenResult::kStopped ? StoppedWaiting(paths.btsnoop) : Fail(kExitPlatform, error);
        }
        PrintLine("btsnoop: " + paths.btsnoop);
    }
    if (int code = StartPort(options, paths, host); code != kExitOk) {
        return code;
    }
    if (int code = StartServices(options, paths, host); code != kExitOk) {
        return code;
    }
    if (host.endpoint) {
        PrintLine("h4: " + host.endpoint->Where());
    }

    BringUpFailure failure = BringUpFailure::kNone;
    if (!host.stack->BringUp(&error, &failure)) {
        // A stop during the bring-up makes it fail as well. That is the end the user asked for, so
        // it is no error and the reason is not printed.
        if (host.watcher->StopRequested()) {
            return kExitOk;
        }
        // Only a port that would not open has its own code; every other failure of the bring-up is
        // kExitFailed.
        return Fail(failure == BringUpFailure::kPort ? kExitPort : kExitFailed, "bring-up failed: " + error);
    }
    PrintLine("bring-up: controller " + FormatAddress(*host.stack->Address()) + " in " +
              std::to_string(host.stack->BringUpTime().count()) + " ms");

    int code = kExitOk;
    if (options.demo) {
        // Dereferencing sim and resetWire relies on ParseOptions, which refuses --demo with
        // --port, so StartPort has created both.
        DemoSetup setup{*host.stack, *host.sim, *host.resetWire, host.tap, host.delivered,
                        TransportResetPin(), paths.driverLog, paths.eventLog, paths.wire, paths.timeline};
        code = RunDemo(setup) ? kExitOk : kExitFailed;
    } else {
        PrintLine("ready");
        host.watcher->WaitForStop();
    }
    // Called here and not left to the destructor, because closing the transport still writes
    // records. The errors read below then cover the whole run.
    host.Teardown();
    PrintLine("closed");
    // The first incomplete output decides the result and the later ones are not reported. It
    // replaces even a demo that passed, so exit code 0 also vouches for the captures and the log.
    if (!host.tap.CaptureError().empty()) {
        return Fail(kExitFailed, "the capture is incomplete: " + host.tap.CaptureError());
    }
    if (!host.wire->Error().empty()) {
        return Fail(kExitFailed, "the wire capture is incomplete: " + host.wire->Error());
    }
    if (!host.timeline.Error().empty()) {
        return Fail(kExitFailed, "the combined capture is incomplete: " + host.timeline.Error());
    }
    // The log is closed only now, after the teardown, so that what the driver says while closing
    // is still in it. An empty result means that nothing was lost.
    if (const std::string lost = ce::CloseDebugSinkFile(); !lost.empty()) {
        return Fail(kExitFailed, "the driver log " + paths.driverLog + " is incomplete: " + lost);
    }
    return code;
}

}  // namespace qzvhost
