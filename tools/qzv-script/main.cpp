// qzv-script: assembles, disassembles and checks init script files.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "script_check.h"
#include "script_image.h"
#include "script_text.h"
#include "tools/cli/cli.h"

namespace {

using namespace qzv::script;

const char kName[] = "qzv-script";

const char kCommands[] =
    "  asm IN.txt OUT.bts          assemble a text script into a script file\n"
    "  dis IN.bts [OUT.txt]        disassemble a script file (to stdout without\n"
    "                              OUT)\n"
    "  check FILE.bts [--dir DIR]  check a script file and the scripts it\n"
    "                              includes; nested names are looked up in DIR\n"
    "                              (default: the folder of FILE)\n";

const char kTextForm[] =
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
    "action line writes any record. dis names known commands in comments.\n";

qzv::cli::Program ScriptProgram(std::string* pDir)
{
    qzv::cli::Program program;
    program.name = kName;
    program.usage = {"asm IN.txt OUT.bts", "dis IN.bts [OUT.txt]", "check FILE.bts [--dir DIR]"};
    program.about = "Assembles, disassembles and checks the controller's init script files.";
    program.options = {
        qzv::cli::Text("dir", "DIR", "check: the folder where nested script names are looked up", pDir,
                       "a folder is needed"),
    };
    program.sections = {{"Commands", kCommands}, {"Text form (one statement per line, '#' starts a comment)", kTextForm}};
    program.exits = {
        {qzv::cli::kExitFailed, "the input is invalid (a line asm refuses, a file dis cannot decode), or "
                                "check found something"},
        {qzv::cli::kExitMissing, "an input file is missing or cannot be read, or the output cannot be written"},
    };
    program.examples = {
        {"qzv-script asm scripts/qzv48_6.6.15.bts.txt qzv48_6.6.15.bts", "assemble a script"},
        {"qzv-script dis build/debug/Windows/qzv48_6.6.15.bts", "show a script file as text"},
        {"qzv-script check build/debug/Windows/qzv48_6.6.15.bts", "check it and the scripts it includes"},
    };
    return program;
}

int UsageError(const std::string& what)
{
    return qzv::cli::UsageError(kName, what);
}

int Fail(const std::string& what)
{
    return qzv::cli::Fail(kName, qzv::cli::kExitFailed, what);
}

int Missing(const std::string& what)
{
    return qzv::cli::Fail(kName, qzv::cli::kExitMissing, what);
}

int Assemble(const std::string& in, const std::string& out)
{
    Bytes text;
    std::string error;
    if (!ReadFileBytes(in, &text, &error)) {
        return Missing(error);
    }
    AsmError fault;
    std::optional<Image> image = Assemble(std::string(text.begin(), text.end()), &fault);
    if (!image) {
        return Fail(in + ":" + std::to_string(fault.line) + ": " + fault.what);
    }
    if (!WriteFileBytes(out, Encode(*image), &error)) {
        return Missing(error);
    }
    return 0;
}

int Disassemble(const std::string& in, const std::string* pOut)
{
    Bytes bytes;
    std::string error;
    if (!ReadFileBytes(in, &bytes, &error)) {
        return Missing(error);
    }
    DecodeError fault;
    std::optional<Image> image = Decode(bytes, &fault);
    if (!image) {
        return Fail(in + ": offset " + std::to_string(fault.offset) + ": " + fault.what);
    }
    std::string text = Disassemble(*image);
    if (pOut == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : Missing("cannot write to stdout");
    }
    if (!WriteFileBytes(*pOut, Bytes(text.begin(), text.end()), &error)) {
        return Missing(error);
    }
    return 0;
}

int Check(const std::vector<std::string>& args, std::string dir)
{
    if (args.size() != 1) {
        return UsageError(args.empty() ? "check needs a file" : "check takes one file");
    }
    const std::string& file = args[0];
    if (dir.empty()) {
        dir = std::filesystem::path(file).parent_path().string();
        dir = dir.empty() ? "." : dir;
    }
    Bytes bytes;
    std::string error;
    if (!ReadFileBytes(file, &bytes, &error)) {
        return Missing(error);
    }
    if (LooksLikeScriptText(bytes)) {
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
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : Missing("cannot write to stdout");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    const qzv::cli::Program program = ScriptProgram(&dir);
    std::vector<std::string> args;
    if (std::optional<int> done = qzv::cli::Parse(program, argc, argv, &args)) {
        return *done;
    }
    if (args.empty()) {
        return UsageError("no command");
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (!dir.empty() && command != "check") {
        return UsageError("--dir belongs to check");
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
        return Check(args, dir);
    }
    return UsageError("unknown command '" + command + "'");
}
