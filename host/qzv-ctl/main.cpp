// qzv-ctl: one control request to a running qzv-host, over the host's
// control socket.
#include <iostream>
#include <string>
#include <vector>

#include "ctl_client.h"
#include "host/lib/cmd_answer.h"
#include "host/lib/ctl_path.h"
#include "host/lib/ctl_protocol.h"
#include "host/lib/h4_check.h"
#include "sim/h4.h"
#include "tools/cli/cli.h"

namespace {

using qzv::cli::kExitFailed;
using qzv::cli::kExitMissing;
using qzv::cli::kExitOk;
using qzv::cli::kExitRefused;
using qzv::cli::kExitUsage;

// The defaults stand before any parsing: path already holds DefaultCtlPath(), so a run without
// --ctl needs no special case later. raw stays on this side of the socket and only switches off
// main's framing check, while json is merged into the request that is sent.
struct CtlOptions {
    std::string path = qzv::host::DefaultCtlPath();
    bool raw = false;
    bool json = false;
};

// The option rows keep pointers into *out and the parser writes through them, so *out must still
// exist when Parse runs, after this function has returned.
qzv::cli::Program CtlProgram(CtlOptions* out)
{
    qzv::cli::Program program;
    program.name = "qzv-ctl";
    program.usage = {"[--ctl PATH] [--raw] [--json] REQUEST [ARGS...]"};
    program.about =
        "Sends one request to a running qzv-host, which carries it out on the stream device QZV1: "
        "(or a named event) and replies; the reply's text is printed.";
    program.options = {
        qzv::cli::Text("ctl", "PATH",
                       "the host's control socket (default $QZV_CTL when set, else "
                       "$XDG_RUNTIME_DIR/qzv-host.ctl, else /tmp/qzv-UID/qzv-host.ctl)",
                       &out->path, "a path is needed"),
        qzv::cli::Flag("raw", 0,
                       "write: send the bytes as given, without checking that they make one whole "
                       "command, ACL or SCO packet (a packet the controller cannot frame puts the link "
                       "out of step)",
                       &out->raw),
        qzv::cli::Flag("json", 0, "stats: one JSON object, for scripts (the same as: stats json)", &out->json),
    };
    program.sections = {{"Requests", qzv::host::CtlRequestHelp()}};
    // These texts describe the codes that main and PrintAnswer return, so a changed return there
    // needs a changed row here.
    program.exits = {
        {qzv::cli::kExitFailed, "the channel to the host failed"},
        {qzv::cli::kExitUsage, "a bad request, or one the host finds bad"},
        {qzv::cli::kExitMissing, "no qzv-host is running"},
        {qzv::cli::kExitRefused,
         "the host or the device refused the request; cmd: no answer came in time, or the "
         "controller answered with a status other than 0x00"},
    };
    program.examples = {
        {"qzv-ctl set D4", "switch the radio off (D0 switches it on again)"},
        {"qzv-ctl cmd 0x04 0x0001", "Read Local Version Information, the answer decoded"},
        {"qzv-ctl write 01030c00", "a raw HCI Reset through QZV1:"},
    };
    return program;
}

// What the host replied, as the request wants it shown.
int PrintAnswer(const qzv::cli::Program& program, const qzv::host::CtlRequest& request,
                const std::string& text)
{
    // For cmd the reply text is the controller's answer in hex. It is decoded next to
    // request.packet, the command as this program parsed it, so the request must still be
    // unchanged when the reply arrives.
    if (request.command == qzv::host::CtlCommand::kCmd) {
        sim::Bytes answer;
        if (!sim::ParseHex(text, &answer)) {
            return qzv::cli::Fail(program, kExitFailed, "the host's answer is not hex: " + text);
        }
        std::cout << qzv::host::DescribeCommandAndAnswer(request.packet, answer) << std::flush;
        // The decoded answer is flushed before the status is looked at, so it is shown even when
        // the call ends as refused. An answer in which AnswerStatus finds no status counts as
        // success, just like status 0x00.
        const std::optional<uint8_t> status = qzv::host::AnswerStatus(answer);
        if (status && *status != 0) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", *status);
            return qzv::cli::Fail(program, kExitRefused,
                                  std::string("the controller answered status ") + code + " (" +
                                      qzv::host::StatusName(*status) + ")");
        }
        return kExitOk;
    }
    if (request.command == qzv::host::CtlCommand::kStats && !request.bJson) {
        // Puts each "; "-separated part on a line of its own. For "a 1; b 2" the first part ends
        // at 3 and the next starts at 5; no further separator is found, so end becomes 8, the
        // size, and at becomes 10, which ends the loop. A trailing "; " adds no blank line.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("; ", at);
            end = end == std::string::npos ? text.size() : end;
            std::cout << text.substr(at, end - at) << "\n";
            at = end + 2;
        }
        return kExitOk;
    }
    if (!text.empty()) {
        std::cout << text << "\n";
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    CtlOptions options;
    const qzv::cli::Program program = CtlProgram(&options);
    std::vector<std::string> words;
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &words)) {
        return *done;
    }
    std::string reason;
    std::optional<qzv::host::CtlRequest> request = qzv::host::ParseCtlRequest(words, &reason);
    if (!request) {
        return qzv::cli::UsageError(program, reason);
    }
    // An option that the request cannot use is an error instead of being ignored, and it is found
    // before anything goes to the host.
    if (options.raw && request->command != qzv::host::CtlCommand::kWrite) {
        return qzv::cli::UsageError(program, "--raw belongs to write");
    }
    if (options.json && request->command != qzv::host::CtlCommand::kStats) {
        return qzv::cli::UsageError(program, "--json goes with stats only");
    }
    // "stats json" and "--json stats" meet in this one flag. It has to be set before
    // FormatCtlRequest builds the line, and PrintAnswer reads it again to leave the JSON text
    // unsplit.
    request->bJson = request->bJson || options.json;
    // An empty fault means the packet is whole. 01030c00 is such a packet: type 01, opcode 0x0c03
    // with the low byte first, then parameter length 00.
    if (request->command == qzv::host::CtlCommand::kWrite && !options.raw) {
        const std::string fault = qzv::host::H4FramingFault(request->packet);
        if (!fault.empty()) {
            return qzv::cli::Fail(program, kExitUsage, "write: " + fault + "; nothing sent (--raw sends it as given)");
        }
    }

    qzv::host::CtlReply reply;
    std::string error;
    // Only kReplied leaves this switch. Each failure returns from inside it, so reply is read
    // below only when the host has filled it.
    switch (qzv::ctl::Call(options.path, qzv::host::FormatCtlRequest(*request), &reply, &error)) {
    case qzv::ctl::CallResult::kReplied: break;
    case qzv::ctl::CallResult::kNoHost:
        return qzv::cli::Fail(program, kExitMissing, "no qzv-host is running (" + error + ")");
    case qzv::ctl::CallResult::kDenied:
        return qzv::cli::Fail(program, kExitRefused,
                              "refused: the host's control socket is open to its own user only (" + error + ")");
    case qzv::ctl::CallResult::kBroken:
        return qzv::cli::Fail(program, kExitFailed, error);
    }
    switch (reply.status) {
    case qzv::host::CtlStatus::kOk:
        return PrintAnswer(program, *request, reply.text);
    case qzv::host::CtlStatus::kBadRequest:
        return qzv::cli::Fail(program, kExitUsage, "the host finds the request bad: " + reply.text);
    case qzv::host::CtlStatus::kRefused:
        return qzv::cli::Fail(program, kExitRefused, "refused: " + reply.text);
    }
    // Reached only if status holds none of the three values above; it then counts as a failed
    // channel.
    return kExitFailed;
}
