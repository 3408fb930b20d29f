// What every program of the project offers on its command line, from the
// one shared layer: -h and --help alike, wrapped to 80 columns, the shared
// exit-code table, examples last, one --version, and a bad command line
// refused in one line with the right cause and exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "host_fixture.h"
#include "integration/support/host_process.h"

namespace hosttest {
namespace {

std::string TestName(std::string name)
{
    std::replace(name.begin(), name.end(), '-', '_');
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

class ProgramTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramTest, HelpVersionAndABadOption)
{
    const std::string name = GetParam();
    const std::string program = ProgramPath(name);
    std::string help, shortHelp, version, bad;
    ASSERT_EQ(RunCommand(program + " --help", &help), 0);
    ASSERT_EQ(RunCommand(program + " -h", &shortHelp), 0);
    EXPECT_EQ(help, shortHelp);
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    ASSERT_EQ(RunCommand(program + " --version", &version), 0);
    EXPECT_EQ(version, name + " " + QZV_VERSION + " (qzvhci)\n");

    EXPECT_EQ(RunCommand(program + " --no-such-option 2>&1", &bad), 2);
    EXPECT_EQ(bad, name + ": unknown option --no-such-option (see --help)\n");
}

// The exit codes' table is the same everywhere, each row saying what the
// code means for this program.
TEST_P(ProgramTest, HelpShowsTheSharedExitTable)
{
    std::string help;
    ASSERT_EQ(RunCommand(ProgramPath(GetParam()) + " --help", &help), 0);
    const size_t table = help.find("\nExit status (one table for every qzv program):\n");
    ASSERT_NE(table, std::string::npos) << help;
    size_t at = table;
    for (const char* row : {"\n  0  done", "\n  1  failed", "\n  2  bad command line", "\n  3  missing or unusable",
                            "\n  4  refused"}) {
        at = help.find(row, at);
        EXPECT_NE(at, std::string::npos) << row << "\n" << help;
    }
}

// Two or three examples end the help, each a command line of the program.
TEST_P(ProgramTest, HelpEndsWithExamples)
{
    const std::string name = GetParam();
    std::string help;
    ASSERT_EQ(RunCommand(ProgramPath(name) + " --help", &help), 0);
    const size_t examples = help.rfind("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos) << help;
    EXPECT_LT(help.find("Exit status"), examples);
    std::istringstream lines(help.substr(examples + 11));
    int commands = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("      ", 0) == 0) {
            continue;  // what the example does
        }
        EXPECT_EQ(line.rfind("  " + name + " ", 0), 0u) << line;
        ++commands;
    }
    EXPECT_GE(commands, 2);
    EXPECT_LE(commands, 3);
}

INSTANTIATE_TEST_SUITE_P(Every, ProgramTest,
                         ::testing::Values("qzv-host", "qzv-ctl", "qzv-sim", "qzv-script", "qzv-usage", "qzv-soak"),
                         [](const auto& info) { return TestName(info.param); });

struct BadLine {
    const char* name;
    const char* program;
    const char* args;
    int code;
    const char* err;  // the whole of stderr
};

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

// A wrong word is named with its cause; a missing input file is exit 3 in
// every program that reads one.
TEST_P(BadLineTest, OneLineWithTheCauseAndTheSharedCode)
{
    const BadLine& c = GetParam();
    std::string err;
    EXPECT_EQ(RunCommand(ProgramPath(c.program) + " " + c.args + " 2>&1 >/dev/null", &err), c.code);
    EXPECT_EQ(err, std::string(c.program) + ": " + c.err + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BadLineTest,
    ::testing::Values(BadLine{"HostLetter", "qzv-host", "-x", 2, "unknown option -x (see --help)"},
                      BadLine{"HostNoValue", "qzv-host", "--port", 2, "--port needs a value (PATH) (see --help)"},
                      BadLine{"HostFlagWithValue", "qzv-host", "--trace=yes", 2, "--trace takes no value (see --help)"},
                      BadLine{"HostOperand", "qzv-host", "extra", 2, "unexpected argument extra (see --help)"},
                      BadLine{"CtlNoValue", "qzv-ctl", "--ctl", 2, "--ctl needs a value (PATH) (see --help)"},
                      BadLine{"CtlLetter", "qzv-ctl", "-x get", 2, "unknown option -x (see --help)"},
                      BadLine{"SimBadNumber", "qzv-sim", "--idle-sleep soon", 2,
                              "--idle-sleep soon: a number from 0 to 3600000 expected (see --help)"},
                      BadLine{"ScriptOptionOfAnotherCommand", "qzv-script", "--dir /tmp asm a b", 2, "--dir belongs to check (see --help)"},
                      BadLine{"UsageLetter", "qzv-usage", "-x", 2, "unknown option -x (see --help)"},
                      BadLine{"SoakUnknown", "qzv-soak", "--bogus", 2, "unknown option --bogus (see --help)"},
                      BadLine{"SoakNoValue", "qzv-soak", "--packets", 2, "--packets needs a value (N) (see --help)"},
                      BadLine{"ScriptDisMissing", "qzv-script", "dis /nonexistent/a.bts", 3, "/nonexistent/a.bts: No such file or directory"},
                      BadLine{"ScriptCheckMissing", "qzv-script", "check /nonexistent/a.bts", 3,
                              "/nonexistent/a.bts: No such file or directory"},
                      BadLine{"UsageMissing", "qzv-usage", "/nonexistent/a.celog", 3,
                              "/nonexistent/a.celog: cannot open: No such file or directory"},
                      BadLine{"SoakNoHost", "qzv-soak", "--host /nonexistent/qzv-host", 3, "no qzv-host at /nonexistent/qzv-host"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hosttest
