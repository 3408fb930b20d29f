// qzv-sim: the controller simulator as a program, on a pty or a tty, with
// an optional control socket.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "options.h"
#include "sim/control.h"

namespace {

// Runs either a simulator, in Run, or a client that sends one command to a running simulator and
// prints the answer; main picks the mode from the parsed options. Run sets up the controller, the
// line and the optional control server, prints where they can be reached, and then only waits for
// a stop signal while other threads do the work. Exceptions thrown during that setup reach main
// and become exit status 1. Frame traces and errors go to stderr, apart from the paths on stdout.
void PrintFrame(sim::Direction direction, const sim::Bytes& bytes) {
    constexpr size_t kShown = 48;
    sim::Bytes head(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), kShown)));
    std::fprintf(stderr, "qzv-sim: %s %s%s (%zu bytes)\n", direction == sim::Direction::kIn ? "in " : "out",
                 sim::ToHex(head, " ").c_str(), bytes.size() > kShown ? " ..." : "", bytes.size());
}

int Run(const simcli::Options& options) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits it and
    // only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim::Controller controller(options.config);
    if (options.verbose) controller.SetFrameObserver(PrintFrame);
    // A line that fails ends the program as a stop signal would, so that
    // whoever runs it learns of it from the exit status.
    sim::PtyOptions line = options.line;
    line.onFailure = [] { kill(getpid(), SIGTERM); };
    sim::PtyLink link(controller, line);
    std::printf("%s: %s\n", options.line.path.empty() ? "pty" : "tty", link.SlavePath().c_str());
    std::unique_ptr<sim::ControlServer> control;
    if (!options.controlPath.empty()) {
        control = std::make_unique<sim::ControlServer>(
            sim::ControlTargets{controller, &link, [] { kill(getpid(), SIGTERM); }}, options.controlPath);
        std::printf("control: %s\n", control->Path().c_str());
    }
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    control.reset();
    if (!link.Error().empty()) {
        std::fprintf(stderr, "qzv-sim: line failed: %s\n", link.Error().c_str());
        return 1;
    }
    return 0;
}

// Client mode: one command to a running simulator, its answer on stdout.
int Client(const simcli::Options& options) {
    std::string line;
    for (const std::string& word : options.command) line += (line.empty() ? "" : " ") + word;
    std::unique_ptr<sim::ControlClient> client;
    // Connecting and asking have separate try blocks so that a script can tell an absent simulator
    // (3) from a channel that broke later (1).
    try {
        client = std::make_unique<sim::ControlClient>(options.controlPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzv-sim: no simulator listens on %s (%s)\n", options.controlPath.c_str(), e.what());
        return simcli::kExitNoSimulator;
    }
    std::string answer;
    try {
        answer = client->Request(line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzv-sim: the control channel broke: %s\n", e.what());
        return simcli::kExitFailed;
    }
    const bool ok = answer.rfind("ok", 0) == 0;
    std::fprintf(ok ? stdout : stderr, "%s\n", answer.c_str());
    return ok ? simcli::kExitOk : simcli::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    simcli::Options options;
    if (std::optional<int> done = simcli::ParseOptions(argc, argv, &options)) {
        return *done;
    }
    if (!options.command.empty()) {
        return Client(options);
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzv-sim: %s\n", e.what());
        return 1;
    }
}
