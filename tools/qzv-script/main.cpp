// qzv-script: assembles, disassembles and checks init script files.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "script_check.h"
#include "script_image.h"
#include "script_text.h"
#include "sim/cli.h"

namespace {

using namespace qzv::script;

const char kUsage[] =
    "Usage:\n"
    "  qzv-script asm IN.txt OUT.bts     assemble a text script into a script file\n"
    "  qzv-script dis IN.bts [OUT.txt]   disassemble a script file (to stdout\n"
    "                                    without OUT)\n"
    "  qzv-script check FILE.bts [--dir DIR]\n"
    "                                    check a script file and the scripts it\n"
    "                                    includes; nested names are looked up in\n"
    "                                    DIR (default: the folder of FILE)\n"
    "  qzv-script -h, --help             print this help and exit\n"
    "  qzv-script --version              print the version and exit\n"
    "\n"
    "Text form, one statement per line, '#' starts a comment:\n"
    "  header <28 hex bytes>             header bytes after the magic \"BTSB\"\n"
    "                                    (default zeros)\n"
    "  send <hex bytes>                  send one H4 packet, then read one back\n"
    "  serial <baud|keep> <0|1|keep>     baud rate and flow control (1 = RTS/CTS)\n"
    "  pause <ms>                        pause\n"
    "  include <name>                    run the script <name> of the Windows folder\n"
    "  action <type> <hex bytes>         any action record by type and parameters,\n"
    "                                    as given\n"
    "  trailer <1-3 hex bytes>           bytes after the last action (the driver\n"
    "                                    ignores them)\n"
    "Hex bytes: pairs of hex digits (\"01 03 0c 00\", \"01030c00\" or \"01:03:0c:00\");\n"
    "numbers: decimal or 0x... asm refuses a short form the driver would refuse (an\n"
    "empty send, a command whose length byte disagrees, a pause without end); an\n"
    "action line writes any record. dis names known commands in comments.\n"
    "\n"
    "Exit status: 0 success, 1 invalid input or check findings, 2 wrong usage.\n";

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "qzv-script: %s (see --help)\n", what.c_str());
    return 2;
}

int Fail(const std::string& what)
{
    std::fprintf(stderr, "qzv-script: %s\n", what.c_str());
    return 1;
}

int Assemble(const std::string& in, const std::string& out)
{
    Bytes text;
    std::string error;
    if (!ReadFileBytes(in, &text, &error)) {
        return Fail(error);
    }
    AsmError fault;
    std::optional<Image> image = Assemble(std::string(text.begin(), text.end()), &fault);
    if (!image) {
        return Fail(in + ":" + std::to_string(fault.line) + ": " + fault.what);
    }
    if (!WriteFileBytes(out, Encode(*image), &error)) {
        return Fail(error);
    }
    return 0;
}

int Disassemble(const std::string& in, const std::string* pOut)
{
    Bytes bytes;
    std::string error;
    if (!ReadFileBytes(in, &bytes, &error)) {
        return Fail(error);
    }
    DecodeError fault;
    std::optional<Image> image = Decode(bytes, &fault);
    if (!image) {
        return Fail(in + ": offset " + std::to_string(fault.offset) + ": " + fault.what);
    }
    std::string text = Disassemble(*image);
    if (pOut == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : Fail("cannot write to stdout");
    }
    if (!WriteFileBytes(*pOut, Bytes(text.begin(), text.end()), &error)) {
        return Fail(error);
    }
    return 0;
}

int Check(const std::vector<std::string>& args)
{
    std::string file;
    std::string dir;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--dir") {
            if (i + 1 == args.size()) return UsageError("--dir needs a folder");
            dir = args[++i];
        } else if (file.empty()) {
            file = args[i];
        } else {
            return UsageError("check takes one file");
        }
    }
    if (file.empty()) {
        return UsageError("check needs a file");
    }
    if (dir.empty()) {
        dir = std::filesystem::path(file).parent_path().string();
        dir = dir.empty() ? "." : dir;
    }
    Bytes bytes;
    std::string error;
    if (ReadFileBytes(file, &bytes, &error) && LooksLikeScriptText(bytes)) {
        return Fail(file + " is the text form of a script; assemble it first: qzv-script asm " +
                    file + " OUT.bts");
    }
    CheckTotals totals;
    std::vector<CheckMessage> messages = CheckScript(file, dir, &totals);
    for (const CheckMessage& message : messages) {
        std::fprintf(stderr, "%s\n", FormatCheckMessage(message).c_str());
    }
    if (!messages.empty()) {
        return 1;
    }
    std::printf("%s: ok, %zu actions in %zu file%s (with the scripts it includes)\n", file.c_str(),
                totals.actions, totals.files, totals.files == 1 ? "" : "s");
    // An "ok" that nobody got is no success.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : Fail("cannot write to stdout");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return UsageError("no command");
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::puts(sim::VersionLine("qzv-script").c_str());
        return 0;
    }
    if (command == "asm") {
        return args.size() == 2 ? Assemble(args[0], args[1]) : UsageError("asm takes IN.txt OUT.bts");
    }
    if (command == "dis") {
        if (args.size() == 1) return Disassemble(args[0], nullptr);
        if (args.size() == 2) return Disassemble(args[0], &args[1]);
        return UsageError("dis takes IN.bts [OUT.txt]");
    }
    if (command == "check") {
        return Check(args);
    }
    return UsageError("unknown command '" + command + "'");
}
