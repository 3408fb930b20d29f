// qzv-soak's command line: what it accepts lands in the options, what it
// refuses is named.
#include <gtest/gtest.h>

#include <sstream>

#include "soak_options.h"

namespace {

using qzv::soak::ParseOptions;
using qzv::soak::ParseResult;
using qzv::soak::SoakOptions;

// Feeds argument lists to ParseOptions and checks its three results: kRun with the fields filled
// in, kError with a reason in the error string, and kHelp. The help text is then held to the fault
// kinds that the parser accepts or refuses, and to its width.
TEST(SoakOptions, ValuesLandInTheirFields)
{
    SoakOptions options;
    std::string error;
    // The flag --untimed takes no value, so the word after it must be read as the next option. The
    // comma in silence,garbage separates two list entries.
    ASSERT_EQ(ParseOptions({"--packets", "500", "--size", "200", "--window", "8", "--fault-every", "50",
                            "--faults", "silence,garbage", "--sleep-every", "0",
                            "--power-cycles", "3", "--write-timeout", "500", "--untimed", "--host", "/x/qzv-host",
                            "--progress", "30", "--json", "report.json"},
                           &options, &error),
              ParseResult::kRun)
        << error;
    EXPECT_EQ(options.packets, 500u);
    EXPECT_EQ(options.size, 200u);
    EXPECT_EQ(options.window, 8u);
    EXPECT_EQ(options.faultEvery, 50u);
    EXPECT_EQ(options.faults, (std::vector<std::string>{"silence", "garbage"}));
    EXPECT_EQ(options.sleepEvery, 0u);
    EXPECT_EQ(options.powerCycles, 3u);
    EXPECT_EQ(options.writeTimeoutMs, 500u);
    EXPECT_EQ(options.host, "/x/qzv-host");
    EXPECT_FALSE(options.judgeTiming);
    EXPECT_EQ(options.progressSeconds, 30u);
    EXPECT_EQ(options.json, "report.json");
    // Untouched options show that 30 and report.json above came from the arguments, as the
    // defaults are 10 and empty.
    SoakOptions defaults;
    EXPECT_EQ(defaults.progressSeconds, 10u);
    EXPECT_EQ(defaults.json, "");
}

TEST(SoakOptions, BadLinesAreRefusedWithTheReason)
{
    // Each reason is a fragment looked for anywhere in the error. An unknown option gets the same
    // reason with or without a value after it, and -1 must be refused, not wrapped to a huge
    // unsigned number.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } kBad[] = {
        {{"--packets"}, "--packets needs a value"},
        {{"--packets", "ten"}, "a number expected"},
        {{"--size", "7"}, "8 to 1000 bytes"},
        {{"--window", "0"}, "1 to 64 packets"},
        {{"--faults", "lightning"}, "unknown fault kind"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--verbose=1"}, "--verbose takes no value"},
        {{"--size", "-1"}, "a number expected"},
        // Nothing on the simulator's pty can notice it: not offered, and why.
        {{"--faults", "false-wake"}, "false-wake is not offered: "},
        {{"--faults", ""}, "no fault kind"},
        {{"extra"}, "unexpected argument extra"},
        {{"--packets", "0"}, "--packets 0 needs --seconds"},
        {{"--progress", "soon"}, "a number expected"},
        {{"--progress", "86401"}, "0 to 86400 seconds"},
        {{"--json", ""}, "a file expected"},
    };
    for (const auto& c : kBad) {
        // Fresh for each case, so a message left by the previous one cannot satisfy the search.
        SoakOptions options;
        std::string error;
        EXPECT_EQ(ParseOptions(c.args, &options, &error), ParseResult::kError) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    SoakOptions options;
    std::string error;
    EXPECT_EQ(ParseOptions({"--help"}, &options, &error), ParseResult::kHelp);
    EXPECT_EQ(ParseOptions({"-h"}, &options, &error), ParseResult::kHelp);
    const std::string help = qzv::soak::HelpText();
    EXPECT_NE(help.find("silence: the"), std::string::npos) << help;
    EXPECT_EQ(help.find("false-wake"), std::string::npos) << help;
    // Within 80 columns, as every program's help.
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        // Counts bytes without the newline, so a line of exactly 80 passes and a non-ASCII
        // character counts more than once.
        EXPECT_LE(line.size(), 80u) << line;
    }
}

}  // namespace
