// --help, written from the same table the parser reads, so it names every
// option there is and nothing else.
#include <sstream>

#include "tools/cli/cli.h"

namespace qzv::cli {
namespace {

struct ExitRow {
    Exit code;
    const char* meaning;
};

// The shared table; each program adds what a code means for it.
const ExitRow kExitTable[] = {
    {kExitOk, "done"},
    {kExitFailed, "failed"},
    {kExitUsage, "bad command line"},
    {kExitMissing, "missing or unusable"},
    {kExitRefused, "refused"},
};

std::string Head(const Option& option)
{
    std::string head = "  ";
    if (option.letter != 0) {
        head += std::string("-") + option.letter + ", ";
    }
    head += std::string("--") + option.name;
    if (option.value != nullptr) {
        head += std::string(" ") + option.value;
    }
    return head;
}

}  // namespace

std::string HelpText(const Program& program)
{
    std::ostringstream out;
    for (size_t i = 0; i < program.usage.size(); i++) {
        out << (i == 0 ? "Usage: " : "   or: ") << program.name << " " << program.usage[i] << "\n";
    }
    out << WrapText(program.about, 0) << "\nOptions:\n";
    for (const Option& option : program.options) {
        out << Head(option) << "\n" << WrapText(option.help, 6);
    }
    out << "  -h, --help\n" << WrapText("print this help and exit", 6);
    out << "  --version\n" << WrapText("print the version and exit", 6);
    for (const auto& [title, text] : program.sections) {
        out << "\n" << title << ":\n" << text;
    }
    out << "\nExit status (one table for every qzv program):\n";
    for (const ExitRow& row : kExitTable) {
        std::string text = std::string(row.meaning);
        bool used = row.code == kExitOk || row.code == kExitUsage;
        for (const auto& [code, meaning] : program.exits) {
            if (code == row.code) {
                text += ": " + meaning;
                used = true;
            }
        }
        if (!used) {
            text += std::string(": not used by ") + program.name;
        }
        const std::string wrapped = WrapText(text, 5);
        out << "  " << static_cast<int>(row.code) << wrapped.substr(3);
    }
    out << WrapText(program.exitNote, 0);
    if (!program.examples.empty()) {
        out << "\nExamples:\n";
        for (const Example& example : program.examples) {
            out << "  " << example.command << "\n" << WrapText(example.what, 6);
        }
    }
    return out.str();
}

std::string WrapText(const std::string& text, size_t indent, size_t width)
{
    std::istringstream words(text);
    std::string out;
    std::string line;
    const std::string margin(indent, ' ');
    for (std::string word; words >> word;) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += margin + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) {
        out += margin + line + "\n";
    }
    return out;
}

}  // namespace qzv::cli
