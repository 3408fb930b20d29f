// The command line of every program of the project.
//
// Grammar: --name VALUE or --name=VALUE, single-letter flags (-h, also
// grouped: -av), "--" ends the options. Options may stand anywhere among
// the operands, unless the program says that its first operand ends them
// (its operands are words of a command for someone else). -h/--help and
// --version come with every program.
//
// Messages: one line on stderr, "PROGRAM: what went wrong"; a bad command
// line adds " (see --help)" and exits kExitUsage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qzv::cli {

// One table for every program; each says in its --help what a code means
// for it.
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,   // the work was done and something did not hold
    kExitUsage = 2,    // bad command line
    kExitMissing = 3,  // a file, program or peer needed is missing or unusable
    kExitRefused = 4,  // a device, port or peer turned the request down
};

struct Option {
    const char* name;       // long name without "--"
    char letter;            // short form, 0 for none
    const char* value;      // the value's name in --help ("PATH"); nullptr for a flag
    const char* help;
    // Takes the value (empty for a flag); returns the reason a value is
    // bad, empty when it is taken.
    std::function<std::string(const std::string& value)> take;
};

// Options that store what they are given. A Text option with ifEmpty set
// refuses an empty value with that reason.
Option Flag(const char* name, char letter, const char* help, bool* target);
Option Text(const char* name, const char* value, const char* help, std::string* target,
            const char* ifEmpty = nullptr);
Option List(const char* name, const char* value, const char* help, std::vector<std::string>* target);

struct Example {
    const char* command;
    const char* what;
};

struct Program {
    const char* name;                  // "qzv-host"
    std::vector<std::string> usage;    // after the name: "[OPTION]..."
    std::string about;                 // wrapped to 80 columns
    std::vector<Option> options;       // -h/--help and --version are added
    // Further sections of --help, each a title and text already laid out
    // (the requests of qzv-ctl, the control commands of qzv-sim).
    std::vector<std::pair<std::string, std::string>> sections;
    // What each exit code means for this program; a code left out is
    // shown as not used.
    std::vector<std::pair<Exit, std::string>> exits;
    std::string exitNote;              // a line after the table, if any
    std::vector<Example> examples;     // two or three
    bool firstOperandEndsOptions = false;
};

struct Outcome {
    enum Kind { kRun, kHelp, kVersion, kError } kind = kRun;
    std::string error;  // kError: what is wrong, naming the word
};
// Parses args (without the program's name), operands to *pOperands; the
// options' take functions have run. Prints nothing.
Outcome ParseWords(const Program& program, const std::vector<std::string>& args,
                   std::vector<std::string>* pOperands);

// Parses argv as ParseWords does. nullopt: go on with *pOperands. Otherwise the exit code:
// help or version printed (kExitOk), or the bad command line named on
// stderr (kExitUsage).
std::optional<int> Parse(const Program& program, int argc, char** argv,
                         std::vector<std::string>* pOperands);

// "PROGRAM: what (see --help)" on stderr; kExitUsage.
int UsageError(const std::string& program, const std::string& what);
// "PROGRAM: what" on stderr; returns code.
int Fail(const std::string& program, int code, const std::string& what);
inline int UsageError(const Program& program, const std::string& what) { return UsageError(program.name, what); }
inline int Fail(const Program& program, int code, const std::string& what) { return Fail(program.name, code, what); }

std::string HelpText(const Program& program);
// "qzv-host 0.13.0 (qzvhci)".
std::string VersionLine(const std::string& program);

// text broken at blanks into lines of at most width columns, each
// indented by indent blanks and ending in a newline. A word longer than
// the line stands alone.
std::string WrapText(const std::string& text, size_t indent, size_t width = 80);

// A whole number, decimal or 0x-prefixed hex, no sign, at most max.
std::optional<uint64_t> Number(const std::string& text, uint64_t max = UINT64_MAX);

}  // namespace qzv::cli
