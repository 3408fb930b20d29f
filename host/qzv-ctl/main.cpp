// qzv-ctl: one control request to a running qzv-host, over the host's
// control socket.
#include <iostream>
#include <string>
#include <vector>

#include "ctl_client.h"
#include "host/lib/cmd_answer.h"
#include "host/lib/ctl_path.h"
#include "host/lib/ctl_protocol.h"
#include "sim/cli.h"
#include "sim/h4.h"

namespace {

// Exit status.
constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;     // the channel broke
constexpr int kExitBadRequest = 2;  // the command line (or the host) found the request bad
constexpr int kExitNoHost = 3;      // no qzv-host listens
constexpr int kExitRefused = 4;     // the host or the device turned the request down

void PrintHelp(const std::string& defaultPath)
{
    std::cout << "Usage: qzv-ctl [--ctl PATH] [--json] REQUEST [ARGS...]\n"
                 "\n"
                 "Sends one request to a running qzv-host, which carries it out on the stream\n"
                 "device QZV1: (or a named event) and replies; the reply's text is printed.\n"
                 "\n"
                 "Requests:\n"
              << qzv::host::CtlRequestHelp()
              << "\n"
                 "Options:\n"
                 "  --ctl PATH   the host's control socket (default $QZV_CTL when set, else\n"
                 "               $XDG_RUNTIME_DIR/qzv-host.ctl or /tmp/qzv-UID/qzv-host.ctl;\n"
                 "               now "
              << defaultPath
              << ")\n"
                 "  --json       stats as one JSON object (the same as: stats json)\n"
                 "  -h, --help   print this help and exit\n"
                 "  --version    print the version and exit\n"
                 "\n"
                 "Exit status: 0 done, 1 the channel to the host failed, 2 bad request,\n"
                 "3 no qzv-host is running, 4 the host or the device refused the request\n"
                 "(for cmd also: no answer came in time).\n";
}

// What the host replied, as the request wants it shown.
int PrintAnswer(const qzv::host::CtlRequest& request, const std::string& text)
{
    if (request.command == qzv::host::CtlCommand::kCmd) {
        sim::Bytes answer;
        if (!sim::ParseHex(text, &answer)) {
            std::cerr << "qzv-ctl: the host's answer is not hex: " << text << "\n";
            return kExitFailure;
        }
        std::cout << qzv::host::DescribeCommandAndAnswer(request.packet, answer);
        return kExitDone;
    }
    if (request.command == qzv::host::CtlCommand::kStats && !request.bJson) {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("; ", at);
            end = end == std::string::npos ? text.size() : end;
            std::cout << text.substr(at, end - at) << "\n";
            at = end + 2;
        }
        return kExitDone;
    }
    if (!text.empty()) {
        std::cout << text << "\n";
    }
    return kExitDone;
}

int BadUsage(const std::string& reason)
{
    std::cerr << "qzv-ctl: " << reason << " (see --help)\n";
    return kExitBadRequest;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string defaultPath = qzv::host::DefaultCtlPath();
    std::string path = defaultPath;
    std::vector<std::string> words;
    bool bOptions = true;
    bool bJson = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (bOptions && arg == "--") {
            bOptions = false;
        } else if (bOptions && (arg == "-h" || arg == "--help")) {
            PrintHelp(defaultPath);
            return kExitDone;
        } else if (bOptions && arg == "--version") {
            std::cout << sim::VersionLine("qzv-ctl") << "\n";
            return kExitDone;
        } else if (bOptions && arg == "--ctl") {
            if (++i == argc) {
                return BadUsage("--ctl needs a path");
            }
            path = argv[i];
        } else if (bOptions && arg.rfind("--ctl=", 0) == 0) {
            path = arg.substr(6);
        } else if (bOptions && arg == "--json") {
            bJson = true;
        } else if (bOptions && words.empty() && arg.size() > 1 && arg[0] == '-') {
            return BadUsage("unknown option " + arg);
        } else {
            words.push_back(arg);
        }
    }
    std::string reason;
    std::optional<qzv::host::CtlRequest> request = qzv::host::ParseCtlRequest(words, &reason);
    if (!request) {
        return BadUsage(reason);
    }
    if (bJson && request->command != qzv::host::CtlCommand::kStats) {
        return BadUsage("--json goes with stats only");
    }
    request->bJson = request->bJson || bJson;

    qzv::host::CtlReply reply;
    std::string error;
    switch (qzv::ctl::Call(path, qzv::host::FormatCtlRequest(*request), &reply, &error)) {
    case qzv::ctl::CallResult::kReplied: break;
    case qzv::ctl::CallResult::kNoHost:
        std::cerr << "qzv-ctl: no qzv-host is running (" << error << ")\n";
        return kExitNoHost;
    case qzv::ctl::CallResult::kDenied:
        std::cerr << "qzv-ctl: refused: the host's control socket is open to its own user only ("
                  << error << ")\n";
        return kExitRefused;
    case qzv::ctl::CallResult::kBroken:
        std::cerr << "qzv-ctl: " << error << "\n";
        return kExitFailure;
    }
    switch (reply.status) {
    case qzv::host::CtlStatus::kOk:
        return PrintAnswer(*request, reply.text);
    case qzv::host::CtlStatus::kBadRequest:
        std::cerr << "qzv-ctl: the host finds the request bad: " << reply.text << "\n";
        return kExitBadRequest;
    case qzv::host::CtlStatus::kRefused:
        std::cerr << "qzv-ctl: refused: " << reply.text << "\n";
        return kExitRefused;
    }
    return kExitFailure;
}
