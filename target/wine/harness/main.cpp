// qzv-wine-check: runs the target build's qzvhci.dll on Wine against the
// controller simulator. It sets up a private Wine prefix, maps COM5 to the
// simulator's pseudo-terminal, runs qzv-wine-run.exe there and serves its
// requests (the reset line, a sleep of the controller, a garbage byte, the
// simulator's counts), then checks what the simulator saw. Exit status 0 passed, 1 failed, 77 skipped (no
// wine64, or no cross build).
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "sim/controller.h"
#include "sim/pty_link.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSkipped = 77;
constexpr int kComPort = 5;
constexpr unsigned kResetPin = 139;      // the transport's default ResetGpio
constexpr unsigned kScriptBaud = 921600;  // what the init script switches to
constexpr auto kBootTimeout = 180s;
constexpr auto kRunTimeout = 60s;  // a run takes about 10 s
const char kAddress[] = "00:1A:7D:DA:71:13";

struct Options {
    fs::path bin;      // qzvhci.dll, coredll.dll, qzv-wine-run.exe
    fs::path scripts;  // the assembled init scripts
    fs::path prefix;
    std::string arch = "win64";  // or win32: the programs' kind, and so Wine's loader
    std::string part = "main";   // or unload: which steps follow the bring-up
    fs::path linuxLog;           // the driver's output of the Linux demo, to compare with
    std::string skip;  // a reason to skip, from the build
};

bool Parse(int argc, char** argv, Options* pOptions)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--bin") pOptions->bin = argv[i + 1];
        else if (name == "--scripts") pOptions->scripts = argv[i + 1];
        else if (name == "--prefix") pOptions->prefix = argv[i + 1];
        else if (name == "--skip") pOptions->skip = argv[i + 1];
        else if (name == "--arch") pOptions->arch = argv[i + 1];
        else if (name == "--part") pOptions->part = argv[i + 1];
        else if (name == "--linux-log") pOptions->linuxLog = argv[i + 1];
        else return false;
    }
    if ((pOptions->arch != "win64" && pOptions->arch != "win32") ||
        (pOptions->part != "main" && pOptions->part != "unload")) {
        return false;
    }
    return argc % 2 == 1 && (!pOptions->skip.empty() || (!pOptions->bin.empty() && !pOptions->scripts.empty() &&
                                                         !pOptions->prefix.empty()));
}

// One request line of the run program or its coredll; the answer, or ""
// for a line that is not a request.
std::string Serve(const std::string& line, sim::Controller& controller)
{
    unsigned pin = 0;
    int level = 0;
    if (std::sscanf(line.c_str(), "gpio %u %d", &pin, &level) == 2) {
        if (pin == kResetPin) {
            controller.SetResetLine(level != 0);
        }
        return "ok";
    }
    if (line == "ask: garbage") {
        controller.InjectGarbage();
        return "ok";
    }
    if (line == "ask: stats") {
        sim::Stats s = controller.GetStats();
        char text[256];
        std::snprintf(text, sizeof text, "in=%llu out=%llu line=%d resets=%llu hci=%llu acl=%llu aclbytes=%llu cmds=%llu",
                      static_cast<unsigned long long>(s.bytesIn), static_cast<unsigned long long>(s.bytesOut),
                      s.resetLineHigh ? 1 : 0, static_cast<unsigned long long>(s.lineResets),
                      static_cast<unsigned long long>(s.hciResets), static_cast<unsigned long long>(s.aclIn),
                      static_cast<unsigned long long>(s.aclBytesIn), static_cast<unsigned long long>(s.commands));
        return text;
    }
    unsigned long long commands = 0;
    if (std::sscanf(line.c_str(), "ask: wait-commands %llu", &commands) == 1) {
        bool reached = controller.WaitUntil([commands](const sim::Stats& s) { return s.commands >= commands; }, 5s);
        return reached ? "ok" : "error";
    }
    if (line == "ask: sleep") {
        bool asleep = controller.RequestSleep() &&
                      controller.WaitUntil([](const sim::Stats& s) { return s.sleepState == sim::SleepState::kAsleep; }, 5s);
        return asleep ? "ok" : "error";
    }
    return "";
}

struct RunOutcome {
    int status = -1;
    bool resultOk = false;
    bool timedOut = false;
    std::vector<std::string> wineNotes;
    std::vector<std::string> driverLines;  // the driver's debug output, in order
};

RunOutcome RunProgram(harness::WinePrefix& prefix, const fs::path& loader, const std::string& folder,
                      const std::string& part, sim::Controller& controller)
{
    RunOutcome outcome;
    ::setenv("QZV_WINE_HARNESS", "1", 1);  // the run program and its coredll wait for answers
    auto deadline = harness::Clock::now() + kRunTimeout;
    harness::Child child({loader.string(), "C:\\" + folder + "\\qzv-wine-run.exe",
                          "COM" + std::to_string(kComPort) + ":", kAddress, part},
                         (prefix.DriveC() / folder).string());
    while (std::optional<std::string> line = child.ReadLine(deadline)) {
        std::cout << "  " << *line << "\n";
        std::string answer = Serve(*line, controller);
        if (!answer.empty()) {
            child.WriteLine(answer);
        }
        if (line->rfind("wine: ", 0) == 0) {
            outcome.wineNotes.push_back(line->substr(6));
        }
        if (line->rfind("dbg: ", 0) == 0) {
            outcome.driverLines.push_back(line->substr(5));
        }
        outcome.resultOk = outcome.resultOk || *line == "result: ok";
    }
    outcome.timedOut = child.TimedOut();
    outcome.status = child.Wait(outcome.timedOut ? harness::Clock::now() : deadline);
    return outcome;
}

// The commands the run must bring, in this order (others may come between):
// HCI Reset, the version query, the first init script, the script it
// includes, the PCM codec set-up, then Read BD_ADDR.
const uint16_t kExpectedOpcodes[] = {0x0C03, 0x1001, 0xFD10, 0xFF36, 0xFD26,
                                     0xFD1C, 0xFD28, 0xFD06, 0x1009};

std::string Opcodes(const std::vector<sim::Bytes>& commands, std::vector<uint16_t>* pOpcodes)
{
    std::string text;
    char hex[8];
    for (const sim::Bytes& command : commands) {
        uint16_t opcode = command.size() >= 3 ? static_cast<uint16_t>(command[1] | command[2] << 8) : 0;
        pOpcodes->push_back(opcode);
        std::snprintf(hex, sizeof hex, " %04X", opcode);
        text += hex;
    }
    return text;
}

bool InOrder(const std::vector<uint16_t>& opcodes)
{
    size_t next = 0;
    for (uint16_t opcode : opcodes) {
        if (next < std::size(kExpectedOpcodes) && opcode == kExpectedOpcodes[next]) {
            ++next;
        }
    }
    return next == std::size(kExpectedOpcodes);
}

// What the simulator must have seen; each miss is one line.
std::vector<std::string> Check(const sim::Stats& stats, const sim::SerialSettings& line,
                               const std::vector<sim::Bytes>& commands)
{
    std::vector<std::string> misses;
    std::vector<uint16_t> opcodes;
    std::string text = Opcodes(commands, &opcodes);
    std::cout << "commands:" << text << "\n";
    if (!InOrder(opcodes)) misses.push_back("commands out of order or missing (see the list above)");
    if (stats.lineResets < 1) misses.push_back("no release of the reset line");
    if (stats.hciResets < 1) misses.push_back("no HCI Reset");
    if (stats.wakeUpIndReceived < 1) misses.push_back("no WakeUpInd from the driver after the sleep");
    if (stats.aclIn < 1) misses.push_back("no ACL data");
    if (stats.bytesWhileHeld != 0) misses.push_back("bytes sent while the reset line was low");
    if (!line.valid || line.baud != kScriptBaud) {
        misses.push_back("line not switched to " + std::to_string(kScriptBaud) + " (" + line.ToString() + ")");
    }
    return misses;
}

// A driver line as both runs can compare it: no line end, any serial port
// named COM?: (the runs map different ones).
std::string Normalized(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    static const std::regex port("COM[0-9]+:");
    return std::regex_replace(line, port, "COM?:");
}

// The lines from the first that begins with `first` (at or after `from`)
// through the next that begins with `last`; empty when either is missing.
std::vector<std::string> Phase(const std::vector<std::string>& lines, const std::string& first,
                               const std::string& last)
{
    auto begins = [](const std::string& line, const std::string& text) { return line.rfind(text, 0) == 0; };
    auto start = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return begins(l, first); });
    auto end = std::find_if(start, lines.end(), [&](const std::string& l) { return begins(l, last); });
    return end == lines.end() ? std::vector<std::string>() : std::vector<std::string>(start, end + 1);
}

// The driver's lines of the bring-up and of the recovery after a garbage
// byte, on Wine and in the Linux demo: the same, line for line.
std::vector<std::string> CompareWithLinux(const std::vector<std::string>& wine, const fs::path& linuxLog)
{
    std::ifstream in(linuxLog);
    if (!in) {
        return {"cannot read the Linux driver log " + linuxLog.string()};
    }
    std::vector<std::string> onLinux, onWine;
    for (std::string line; std::getline(in, line);) onLinux.push_back(Normalized(line));
    for (const std::string& line : wine) onWine.push_back(Normalized(line));
    const struct {
        const char* name;
        const char* first;
        const char* last;
    } phases[] = {{"bring-up", " +++ HCI_OpenConnection +++", "BT MAC ADDRESS"},
                  {"recovery", "ERROR! HCI:DispatchThread: Recv", "BT MAC ADDRESS"}};
    std::vector<std::string> misses;
    for (const auto& phase : phases) {
        std::vector<std::string> a = Phase(onLinux, phase.first, phase.last);
        std::vector<std::string> b = Phase(onWine, phase.first, phase.last);
        if (a.empty() || a != b) {
            std::cout << "driver lines of the " << phase.name << ", Linux | Wine:\n";
            for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
                std::cout << "  " << (i < a.size() ? a[i] : "-") << " | " << (i < b.size() ? b[i] : "-") << "\n";
            }
            misses.push_back("the driver's lines of the " + std::string(phase.name) + " differ from Linux's");
        } else {
            std::cout << "driver lines of the " << phase.name << ": the same " << a.size() << " as on Linux\n";
        }
    }
    return misses;
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::cout << "usage: qzv-wine-check --bin DIR --scripts DIR --prefix DIR [--arch win64|win32] [--part main|unload]\n"
                     "                      [--linux-log FILE] | --skip REASON\n"
                     "Runs qzv-wine-run.exe (from --bin, with qzvhci.dll and coredll.dll) on Wine in the\n"
                     "64-bit Wine prefix --prefix (made on first use), with COM5 mapped to a simulated\n"
                     "controller and the init scripts of --scripts in C:\\windows. --arch tells the\n"
                     "programs' kind (default win64: run by wine64; win32: by the 32-bit loader of\n"
                     "Debian's wine32, in the same prefix). --part picks the steps after the bring-up\n"
                     "(default main: a long ACL echo, test mode, the radio off and on, a recovery; unload:\n"
                     "FreeLibrary with the connection open and during a recovery's pause, each due within\n"
                     "1.5 s). --linux-log FILE: the driver's output of qzv-host --demo, whose bring-up\n"
                     "and recovery lines the run's must match. QZV_WINEDEBUG sets Wine's WINEDEBUG for\n"
                     "the run (default -all). Exit status: 0 passed, 1 failed, 77 skipped\n"
                     "(no wine64, no 32-bit loader for win32, or --skip).\n";
        return 0;
    }
    if (!Parse(argc, argv, &options)) {
        std::cerr << "usage: qzv-wine-check --bin DIR --scripts DIR --prefix DIR [--arch win64|win32] [--part main|unload]"
                     " [--linux-log FILE] | --skip REASON\n";
        return 2;
    }
    if (!options.skip.empty()) {
        std::cout << "skipped: " << options.skip << "\n";
        return kSkipped;
    }
    std::optional<harness::WineTools> tools = harness::FindWine();
    if (!tools) {
        std::cout << "skipped: wine64 not found (QZV_WINE64, PATH, /usr/lib/wine)\n";
        return kSkipped;
    }
    const bool f32 = options.arch == "win32";
    if (f32 && tools->wine32.empty()) {
        std::cout << "skipped: no 32-bit Wine loader (QZV_WINE32, or Debian's wine32: "
                     "dpkg --add-architecture i386 && apt-get install wine32)\n";
        return kSkipped;
    }
    const fs::path loader = f32 ? tools->wine32 : tools->wine64;
    const std::string folder = f32 ? "qzv32" : "qzv64";  // one prefix serves both kinds
    try {
        harness::WinePrefix prefix(*tools, options.prefix);
        if (!prefix.Boot(kBootTimeout)) {
            return 1;
        }
        sim::Config config;
        config.acl.mode = sim::AclMode::kEcho;
        sim::ParseAddress(kAddress, &config.address);
        sim::Controller controller(config);
        sim::PtyLink link(controller);
        prefix.MapComPort(kComPort, link.SlavePath());
        prefix.Stage(options.bin, folder, ".dll");
        prefix.Stage(options.bin, folder, ".exe");
        prefix.Stage(options.scripts, "windows", ".bts");

        std::cout << "COM" << kComPort << " -> " << link.SlavePath() << "; " << options.arch << " programs run by "
                  << loader.string() << "\n";
        RunOutcome outcome = RunProgram(prefix, loader, folder, options.part, controller);
        sim::Stats stats = controller.GetStats();
        std::vector<std::string> misses = Check(stats, link.LineSettings(), controller.Commands());
        if (!options.linuxLog.empty()) {
            std::vector<std::string> differ = CompareWithLinux(outcome.driverLines, options.linuxLog);
            misses.insert(misses.end(), differ.begin(), differ.end());
        }
        if (outcome.timedOut) misses.push_back("the run did not end within its time-out");
        if (outcome.status != 0 || !outcome.resultOk) {
            misses.push_back("qzv-wine-run ended with status " + std::to_string(outcome.status));
        }
        std::cout << "simulator: " << stats.ToKeyValue() << "\nline: " << link.LineSettings().ToString() << "\n";
        for (const std::string& note : outcome.wineNotes) {
            std::cout << "difference settled: " << note << "\n";
        }
        for (const std::string& miss : misses) {
            std::cout << "FAILED: " << miss << "\n";
        }
        return misses.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cout << "FAILED: " << e.what() << "\n";
        return 1;
    }
}
