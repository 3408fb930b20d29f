// A short soak as a script runs it: progress lines on stderr at the
// interval asked for, and the report as JSON on stdout.
#include <gtest/gtest.h>

#include <sstream>

#include "support/json_check.h"
#include "unit/usage/tool_run.h"

namespace {

TEST(SoakRun, AShortSoakReportsProgressAndItsReportAsJson)
{
    const ToolResult run = RunTool(QZV_SOAK_PROGRAM, {"--host", QZV_HOST_PROGRAM, "--packets", "3000",
                                                      "--fault-every", "1500", "--faults", "garbage",
                                                      "--sleep-every", "0", "--power-cycles", "2", "--untimed",
                                                      "--progress", "1", "--json", "-"});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_TRUE(qzv::test::JsonCheck::Valid(run.out)) << run.out;
    EXPECT_EQ(run.out.find("property"), std::string::npos) << "the table goes, the JSON stays";
    for (const char* member : {"\"sent\":3000", "\"recoveries\":[{\"kind\":\"garbage\",\"after_packets\":",
                               "\"cycle_samples\":[{\"cycle\":0,", "\"power_cycles\":2,", "\"held\":true"}) {
        EXPECT_NE(run.out.find(member), std::string::npos) << member << "\n" << run.out;
    }
    // The recovery alone takes over 2.5 s: a line a second shows it, each
    // with the counts, the elapsed time and what is left.
    std::istringstream err(run.err);
    unsigned lines = 0;
    long lastElapsed = -1;
    for (std::string line; std::getline(err, line);) {
        if (line.rfind("qzv-soak: progress: ", 0) != 0) {
            continue;
        }
        ++lines;
        for (const char* part : {" of 3000 packets, ", " faults (", " recovered, ", " of 2 power cycles, ", " s elapsed, "}) {
            EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
        }
        EXPECT_TRUE(line.find(" s left") != std::string::npos || line.find("time left unknown yet") != std::string::npos)
            << line;
        const size_t at = line.find(" s elapsed");
        const long elapsed = std::stol(line.substr(line.rfind(' ', at - 1) + 1));
        EXPECT_GE(elapsed, lastElapsed) << line;
        lastElapsed = elapsed;
    }
    EXPECT_GE(lines, 2u) << run.err;
}

}  // namespace
