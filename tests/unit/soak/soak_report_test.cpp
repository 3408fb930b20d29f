// qzv-soak's verdict on the host's descriptors, threads and memory: each
// row judges what it says, and one failed row fails the campaign.
#include <gtest/gtest.h>

#include <sstream>

#include "soak_campaign.h"
#include "soak_report.h"
#include "support/json_check.h"

namespace {

using qzv::soak::ProcessStats;
using qzv::soak::SoakOptions;
using qzv::soak::SoakResult;

ProcessStats Stats(int fds, int threads, uint64_t rssKb)
{
    ProcessStats stats;
    stats.fds = fds;
    stats.threads = threads;
    stats.rssKb = rssKb;
    return stats;
}

// A campaign that held everywhere but in the figures a case sets.
SoakResult Held(unsigned powerCycles, ProcessStats atStart, ProcessStats afterWarmUp, ProcessStats atEnd)
{
    SoakResult r;
    r.sent = r.received = 1000;
    r.powerCycles = powerCycles;
    r.warmUpCycles = qzv::soak::WarmUpCycles(powerCycles);
    r.atStart = atStart;
    r.afterWarmUp = afterWarmUp;
    r.atEnd = atEnd;
    return r;
}

// The row that starts with the name, whole; empty when there is none.
std::string RowOf(const std::string& table, const std::string& name)
{
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name, 0) == 0) {
            return line;
        }
    }
    return {};
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(SoakReport, HostFiguresAreJudgedAfterTheWarmUp)
{
    const struct {
        const char* name;
        SoakResult result;
        const char* row;     // the row the case is about
        const char* ending;  // "ok", "FAILED", or "" when not judged
    } kCases[] = {
        // Memory grown in the warm-up does not count; 0.9% after it holds, 1% does not.
        {"warm-up growth", Held(2000, Stats(17, 6, 4000), Stats(17, 6, 5000), Stats(17, 6, 5045)),
         "RSS growth after warm-up", "ok"},
        {"growth of 1%", Held(2000, Stats(17, 6, 5000), Stats(17, 6, 5000), Stats(17, 6, 5050)),
         "RSS growth after warm-up", "FAILED"},
        // Under 100 power cycles after the warm-up the figure is shown, not judged.
        {"few cycles", Held(1123, Stats(17, 6, 5000), Stats(17, 6, 5000), Stats(17, 6, 6000)),
         "RSS growth after warm-up", ""},
        {"a thread more", Held(100, Stats(17, 6, 5000), Stats(17, 6, 5000), Stats(17, 7, 5000)),
         "threads start / after warm-up / end", "FAILED"},
        {"a descriptor more", Held(100, Stats(17, 6, 5000), Stats(17, 6, 5000), Stats(18, 6, 5000)),
         "fds start / after warm-up / end", "FAILED"},
        {"fewer at the end", Held(100, Stats(17, 6, 5000), Stats(16, 5, 5000), Stats(16, 5, 4990)),
         "threads start / after warm-up / end", "ok"},
    };
    for (const auto& c : kCases) {
        std::ostringstream out;
        const bool fHeld = qzv::soak::Report(SoakOptions{}, c.result, out);
        const std::string row = RowOf(out.str(), c.row);
        ASSERT_FALSE(row.empty()) << c.name << "\n" << out.str();
        const std::string ending = c.ending;
        if (ending.empty()) {
            EXPECT_FALSE(EndsWith(row, "ok") || EndsWith(row, "FAILED")) << c.name << ": " << row;
        } else {
            EXPECT_TRUE(EndsWith(row, ending)) << c.name << ": " << row;
        }
        EXPECT_EQ(fHeld, ending != "FAILED") << c.name << "\n" << out.str();
    }
}

// A tenth of the cycles, at least as many as the event-log records kept
// in memory (one a cycle: the copy is full by then), at most all of them.
TEST(SoakReport, TheWarmUpFillsTheEventLogCopyAndIsNamedInTheTable)
{
    EXPECT_EQ(qzv::soak::WarmUpCycles(20000), 2000u);
    EXPECT_EQ(qzv::soak::WarmUpCycles(10000), 1024u);
    EXPECT_EQ(qzv::soak::WarmUpCycles(2000), 1024u);
    EXPECT_EQ(qzv::soak::WarmUpCycles(5), 5u);
    std::ostringstream out;
    qzv::soak::Report(SoakOptions{}, Held(2000, Stats(17, 6, 5000), Stats(17, 6, 5000), Stats(17, 6, 5000)), out);
    EXPECT_NE(RowOf(out.str(), "warm-up").find("1024 of 2000 power cycles"), std::string::npos) << out.str();
    EXPECT_NE(RowOf(out.str(), "RSS kB start / after warm-up / end").find("5000 / 5000 / 5000"), std::string::npos)
        << out.str();
}

// The JSON report is valid JSON and carries what the plots read: each
// recovery with its fault, the samples over the power cycles, the verdict.
TEST(SoakReport, TheJsonReportCarriesTheRecoveriesAndTheCycleSamples)
{
    SoakResult r = Held(2000, Stats(17, 6, 6000), Stats(17, 6, 6100), Stats(17, 6, 6100));
    r.faults["garbage"].injected = 2;
    r.faults["garbage"].recovered = 2;
    r.recoveries = {{"garbage", 1500, 4068.25}, {"truncate \"x\"", 3000, 4100}};
    r.closeMs = {1251.3, 1300};
    r.cycleSamples = {{0, Stats(17, 6, 6000)}, {4, Stats(17, 7, 6090)}};
    r.stopReason = "a reason";
    SoakOptions options;
    const std::string json = qzv::soak::ReportJson(options, r, false);
    EXPECT_TRUE(qzv::test::JsonCheck::Valid(json)) << json;
    for (const char* member :
         {"\"recoveries\":[{\"kind\":\"garbage\",\"after_packets\":1500,\"ms\":4068.2},"
          "{\"kind\":\"truncate \\\"x\\\"\",\"after_packets\":3000,\"ms\":4100.0}]",
          "\"cycle_samples\":[{\"cycle\":0,\"threads\":6,\"fds\":17,\"rss_kb\":6000},"
          "{\"cycle\":4,\"threads\":7,\"fds\":17,\"rss_kb\":6090}]",
          "\"faults\":{\"garbage\":{\"injected\":2,\"recovered\":2,\"absorbed\":0,\"stuck\":0}}",
          "\"close_ms\":[1251.3,1300.0]", "\"power_cycles\":2000", "\"stop_reason\":\"a reason\"",
          "\"held\":false"}) {
        EXPECT_NE(json.find(member), std::string::npos) << member << "\n" << json;
    }
    EXPECT_EQ(qzv::soak::CycleSampleEvery(0), 1u);
    EXPECT_EQ(qzv::soak::CycleSampleEvery(500), 1u);
    EXPECT_EQ(qzv::soak::CycleSampleEvery(501), 2u);
    EXPECT_EQ(qzv::soak::CycleSampleEvery(10000), 20u);
}

}  // namespace
