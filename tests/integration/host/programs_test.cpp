// What every program of the project offers on its command line: -h and
// --help alike, wrapped to 80 columns and listing the exit codes,
// --version, and a bad option refused in one line with exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "host_fixture.h"
#include "integration/support/host_process.h"

namespace hosttest {
namespace {

class ProgramTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramTest, HelpVersionAndABadOption)
{
    const std::string program = ProgramPath(GetParam());
    std::string help, shortHelp, version, bad;
    ASSERT_EQ(RunCommand(program + " --help", &help), 0);
    ASSERT_EQ(RunCommand(program + " -h", &shortHelp), 0);
    EXPECT_EQ(help, shortHelp);
    EXPECT_NE(help.find("Exit status"), std::string::npos) << help;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    ASSERT_EQ(RunCommand(program + " --version", &version), 0);
    EXPECT_EQ(version, std::string(GetParam()) + " " + QZV_VERSION + " (qzvhci)\n");

    EXPECT_EQ(RunCommand(program + " --no-such-option 2>&1", &bad), 2);
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 1) << bad;
    EXPECT_EQ(bad.rfind(std::string(GetParam()) + ": ", 0), 0u) << bad;
}

INSTANTIATE_TEST_SUITE_P(Every, ProgramTest,
                         ::testing::Values("qzv-host", "qzv-ctl", "qzv-sim", "qzv-script", "qzv-usage"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace hosttest
