// The programs' shared command line: the grammar, its messages and the
// help written from the same table.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/cli/cli.h"

namespace {

using qzv::cli::Outcome;

// A program with a flag, a flag with a letter, and a value option that
// refuses "bad"; what was taken is kept in order.
struct Fixture {
    // Filled by the option callbacks, a flag as its name and the port as "port=" plus its value,
    // so a joined string can be compared.
    std::vector<std::string> taken;
    // Its callbacks capture this, so a Fixture must stay where it was built: a copy's options
    // would still write to the first object's list.
    qzv::cli::Program program;

    explicit Fixture(bool firstOperandEndsOptions = false)
    {
        program.name = "qzv-test";
        program.usage = {"[OPTION]... FILE"};
        program.about = "A program for the tests.";
        // A letter of 0 means the option has only its long form, and a null value name makes it a
        // flag. The callback answers with an empty string to accept, or with the reason for
        // refusing: "--port bad" ends as "--port bad: not a port".
        program.options = {
            {"trace", 0, nullptr, "trace", [this](const std::string&) { return Keep("trace"); }},
            {"all", 'a', nullptr, "all", [this](const std::string&) { return Keep("all"); }},
            {"port", 'p', "PATH", "port",
             [this](const std::string& v) { return v == "bad" ? std::string("not a port") : Keep("port=" + v); }},
        };
        // Exit codes without an entry here are expected in the help as "not used by qzv-test".
        program.exits = {{qzv::cli::kExitMissing, "FILE is missing"}};
        program.examples = {{"qzv-test --all FILE", "everything"}, {"qzv-test -p /dev/ttyS0 FILE", "a port"}};
        program.firstOperandEndsOptions = firstOperandEndsOptions;
    }
    std::string Keep(const std::string& what)
    {
        taken.push_back(what);
        return {};
    }
};

// Puts one space between words, so {"all", "port=x"} becomes "all port=x"; no words give an empty
// text.
std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// In "-ap x" the letter a is a flag, so parsing goes on to p, which ends the word and takes x as
// its value; in "-p/dev/a" the rest of the word is the value. "--port=" passes an empty value on
// and is no error. A lone "-" is an operand, while "--" ends the options and is itself dropped.
// With firstOperandEnds, all from "cmd" on is left as operands, even "--trace".
TEST(CliGrammar, EveryFormTakesItsValue)
{
    const struct {
        std::vector<std::string> args;
        bool firstOperandEnds;
        const char* taken;
        const char* operands;
    } kCases[] = {
        {{"--port", "/dev/a", "f"}, false, "port=/dev/a", "f"},
        {{"--port=/dev/a", "f"}, false, "port=/dev/a", "f"},
        {{"--port="}, false, "port=", ""},
        {{"-p", "/dev/a"}, false, "port=/dev/a", ""},
        {{"-p/dev/a"}, false, "port=/dev/a", ""},
        {{"-ap", "x"}, false, "all port=x", ""},
        {{"f", "--trace", "g"}, false, "trace", "f g"},
        {{"--", "--trace", "-a"}, false, "", "--trace -a"},
        {{"-", "--all"}, false, "all", "-"},
        {{"cmd", "--trace"}, true, "", "cmd --trace"},
        {{"--trace", "cmd", "-a"}, true, "trace", "cmd -a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(Join(c.args));
        // Built anew for each case, so that nothing taken by an earlier one is compared.
        Fixture fixture(c.firstOperandEnds);
        std::vector<std::string> operands;
        const Outcome outcome = qzv::cli::ParseWords(fixture.program, c.args, &operands);
        EXPECT_EQ(outcome.kind, Outcome::kRun) << outcome.error;
        EXPECT_EQ(Join(fixture.taken), c.taken);
        EXPECT_EQ(Join(operands), c.operands);
    }
}

// The message names just the part at fault: "-ax" accepts a and reports -x, and "--bogus=1" is
// reported without its value. "--por" is unknown because long names are not completed from a
// prefix. The PATH in a missing-value message is the value name from the option table.
TEST(CliGrammar, AWrongWordIsNamedWithTheRightCause)
{
    const struct {
        std::vector<std::string> args;
        const char* error;
    } kCases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"-ax"}, "unknown option -x"},
        {{"--port"}, "--port needs a value (PATH)"},
        {{"-p"}, "-p needs a value (PATH)"},
        {{"--trace=1"}, "--trace takes no value"},
        {{"--help=1"}, "--help takes no value"},
        {{"--port", "bad"}, "--port bad: not a port"},
        {{"--por", "x"}, "unknown option --por"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(Join(c.args));
        Fixture fixture;
        std::vector<std::string> operands;
        const Outcome outcome = qzv::cli::ParseWords(fixture.program, c.args, &operands);
        EXPECT_EQ(outcome.kind, Outcome::kError);
        EXPECT_EQ(outcome.error, c.error);
    }
}

// Parsing does not stop at --help, so the --bogus after it still gives an error. After "--" the
// word --help is a plain operand and the program runs.
TEST(CliGrammar, HelpAndVersionWinOverOtherWordsButNotOverAnError)
{
    const struct {
        std::vector<std::string> args;
        Outcome::Kind kind;
    } kCases[] = {
        {{"-h"}, Outcome::kHelp},
        {{"--all", "--help", "f"}, Outcome::kHelp},
        {{"-ah"}, Outcome::kHelp},
        {{"--version"}, Outcome::kVersion},
        {{"--help", "--bogus"}, Outcome::kError},
        {{"--", "--help"}, Outcome::kRun},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(Join(c.args));
        Fixture fixture;
        std::vector<std::string> operands;
        EXPECT_EQ(qzv::cli::ParseWords(fixture.program, c.args, &operands).kind, c.kind);
    }
}

TEST(CliHelp, NamesEveryOptionTheSharedExitTableAndTheExamples)
{
    Fixture fixture;
    const std::string help = qzv::cli::HelpText(fixture.program);
    // Each text is searched for on its own, which pins wording and indentation but not order; only
    // the exit table's place before the examples is checked, further down.
    for (const char* text :
         {"Usage: qzv-test [OPTION]... FILE\n", "  --trace\n", "  -a, --all\n", "  -p, --port PATH\n",
          "  -h, --help\n", "  --version\n", "Exit status (one table for every qzv program):\n", "  0  done\n",
          "  1  failed: not used by qzv-test\n", "  2  bad command line\n", "  3  missing or unusable: FILE is missing\n",
          "  4  refused: not used by qzv-test\n", "Examples:\n  qzv-test --all FILE\n      everything\n"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
    EXPECT_LT(help.find("Exit status"), help.find("Examples:"));
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // getline drops the line end, so the 80 columns count visible text alone.
        EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST(CliNumber, DecimalOrHexWithinItsLimit)
{
    // A refused text gives a result that tests false, which is distinct from a parsed 0.
    EXPECT_EQ(qzv::cli::Number("0"), 0u);
    // The limit is inclusive: 4096 passes here, and 4097 under the same limit is refused below.
    EXPECT_EQ(qzv::cli::Number("4096", 4096), 4096u);
    EXPECT_EQ(qzv::cli::Number("0x1B0F"), 0x1B0Fu);
    // The largest 64-bit value. One more, the last of the bad texts, must be refused and not wrap
    // round to 0.
    EXPECT_EQ(qzv::cli::Number("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "-1", "+1", "1e3", "0x", "12a", " 1", "18446744073709551616"}) {
        EXPECT_FALSE(qzv::cli::Number(bad)) << bad;
    }
    EXPECT_FALSE(qzv::cli::Number("4097", 4096));
}

TEST(CliVersion, OneVersionForEveryProgram)
{
    // Only the program's name varies; the version comes from the build's QZV_VERSION macro.
    EXPECT_EQ(qzv::cli::VersionLine("qzv-soak"), std::string("qzv-soak ") + QZV_VERSION + " (qzvhci)");
}

}  // namespace
