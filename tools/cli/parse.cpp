// The one option grammar and its messages.
#include "tools/cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace qzv::cli {
namespace {

const Option* FindLong(const Program& program, const std::string& name)
{
    for (const Option& option : program.options) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

const Option* FindLetter(const Program& program, char letter)
{
    for (const Option& option : program.options) {
        if (option.letter != 0 && option.letter == letter) {
            return &option;
        }
    }
    return nullptr;
}

// Empty when taken, else the reason, naming the option as it was written.
std::string Take(const Option& option, const std::string& written, const std::string& value)
{
    const std::string reason = option.take(value);
    if (reason.empty()) {
        return {};
    }
    return option.value != nullptr && !value.empty() ? written + " " + value + ": " + reason
                                                     : written + ": " + reason;
}

}  // namespace

Outcome ParseWords(const Program& program, const std::vector<std::string>& args,
                   std::vector<std::string>* pOperands)
{
    Outcome outcome;
    std::string& error = outcome.error;
    bool help = false;
    bool version = false;
    bool options = true;
    const size_t count = args.size();
    for (size_t i = 0; i < count && error.empty(); i++) {
        const std::string& arg = args[i];
        if (!options || arg.size() < 2 || arg[0] != '-') {
            pOperands->push_back(arg);
            options = options && !program.firstOperandEndsOptions;
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg[1] == '-') {
            const size_t equals = arg.find('=');
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const std::string written = "--" + name;
            if (name == "help" || name == "version") {
                if (equals != std::string::npos) {
                    error = written + " takes no value";
                }
                (name == "help" ? help : version) = true;
                continue;
            }
            const Option* option = FindLong(program, name);
            if (option == nullptr) {
                error = "unknown option " + written;
            } else if (option->value == nullptr) {
                error = equals != std::string::npos ? written + " takes no value" : Take(*option, written, "");
            } else if (equals != std::string::npos) {
                error = Take(*option, written, arg.substr(equals + 1));
            } else if (i + 1 < count) {
                error = Take(*option, written, args[++i]);
            } else {
                error = written + " needs a value (" + option->value + ")";
            }
            continue;
        }
        // Letters: flags may be grouped; a letter with a value takes the
        // rest of the word or the next one.
        for (size_t at = 1; at < arg.size() && error.empty(); at++) {
            const std::string written = std::string("-") + arg[at];
            if (arg[at] == 'h') {
                help = true;
                continue;
            }
            const Option* option = FindLetter(program, arg[at]);
            if (option == nullptr) {
                error = "unknown option " + written;
            } else if (option->value == nullptr) {
                error = Take(*option, written, "");
            } else {
                const std::string rest = arg.substr(at + 1);
                if (rest.empty() && i + 1 >= count) {
                    error = written + " needs a value (" + option->value + ")";
                } else {
                    error = Take(*option, written, rest.empty() ? args[++i] : rest);
                }
                break;
            }
        }
    }
    outcome.kind = !error.empty() ? Outcome::kError
                   : help         ? Outcome::kHelp
                   : version      ? Outcome::kVersion
                                  : Outcome::kRun;
    return outcome;
}

std::optional<int> Parse(const Program& program, int argc, char** argv,
                         std::vector<std::string>* pOperands)
{
    const Outcome outcome = ParseWords(program, std::vector<std::string>(argv + 1, argv + argc), pOperands);
    switch (outcome.kind) {
    case Outcome::kRun:
        return std::nullopt;
    case Outcome::kError:
        return UsageError(program, outcome.error);
    case Outcome::kHelp:
        std::cout << HelpText(program) << std::flush;
        break;
    case Outcome::kVersion:
        std::cout << VersionLine(program.name) << std::endl;
        break;
    }
    return std::cout ? kExitOk : Fail(program, kExitFailed, "cannot write to stdout");
}

int UsageError(const std::string& program, const std::string& what)
{
    return Fail(program, kExitUsage, what + " (see --help)");
}

int Fail(const std::string& program, int code, const std::string& what)
{
    std::cerr << program << ": " << what << std::endl;
    return code;
}

std::string VersionLine(const std::string& program)
{
    return program + " " QZV_VERSION " (qzvhci)";
}

std::optional<uint64_t> Number(const std::string& text, uint64_t max)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace qzv::cli
