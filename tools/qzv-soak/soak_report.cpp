// Each row: what was measured, the target, and whether it held. Targets:
// nothing lost, duplicated or reordered outside a recovery window; every
// fault recovered with traffic again; the recovery's median within 10% of
// the pauses it is made of (2.5 s before the restart, the stack's close,
// the 300 ms reset pulse) and its maximum within 1.5 times the median;
// descriptors and threads flat and resident memory growing less than 1%
// over the power cycles after the warm-up (WarmUpCycles).
#include "soak_report.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/json.h"

namespace qzv::soak {
namespace {

// The fixed part of a recovery, 2800 ms. The stack's close is measured in each run and added in
// Report. The target text there spells out "2800" and must follow any change here.
constexpr double kPausesMs = 2500 + 300;

// Takes a copy because sorting reorders it; the caller's samples stay in the order they were
// recorded.
double Median(std::vector<double> values)
{
    // Without this the even branch would read values[-1]. The close times may be empty, and then
    // count as 0 ms.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // An even count takes the mean of the middle two: 2900, 3000, 3100, 3300 has mid 2 and gives
    // (3000 + 3100) / 2 = 3050.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Prints each row as it comes and remembers whether a judged one failed, so the final verdict
// cannot disagree with the rows shown. It keeps a reference to the stream, which must outlive it.
class Table {
public:
    explicit Table(std::ostream& out) : m_out(out) {}
    // verdict: 1 held, 0 did not, -1 not judged.
    void Row(const std::string& what, const std::string& value, const std::string& target, int verdict)
    {
        char line[256];
        // The widths are minimums: a longer text, such as the 35 characters of the threads label
        // in a column of 34, pushes the rest of its row to the right.
        std::snprintf(line, sizeof line, "%-34s %-26s %-30s %s\n", what.c_str(), value.c_str(),
                      target.c_str(), verdict > 0 ? "ok" : verdict == 0 ? "FAILED" : "");
        m_out << line;
        // Only 0 clears the flag, and nothing sets it again; -1 is nonzero and leaves it alone.
        // Callers can pass a bool, since true becomes 1 and false 0.
        m_fAllHeld &= verdict != 0;
    }
    bool AllHeld() const { return m_fAllHeld; }

private:
    std::ostream& m_out;
    bool m_fAllHeld = true;
};

// Rounds for display only, 3049.6 to "3050"; the judgements use the unrounded values.
std::string Num(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

std::string Pair(uint64_t a, uint64_t b)
{
    return std::to_string(a) + " / " + std::to_string(b);
}

}  // namespace

// Returns true only if every judged row held and the traffic ran to its end. Rows with verdict -1
// are for information.
bool Report(const SoakOptions& options, const SoakResult& r, std::ostream& out)
{
    // With no host there is nothing measured, so one line replaces the table and the result counts
    // as not held.
    if (!r.setupError.empty()) {
        out << "qzv-soak: " << r.setupError << "\n";
        return false;
    }
    out << "qzv-soak: " << r.sent << " ACL packets of " << options.size << " bytes (window "
        << options.window << ") in " << Num(r.seconds) << " s, " << r.sleepCycles
        << " sleep cycles, " << r.powerCycles << " power cycles\n";
    Table t(out);
    // The heading goes through Row as well, to line up with the columns; -1 keeps it out of the
    // verdict.
    t.Row("property", "measured", "target", -1);
    t.Row("ACL sent / echoed", Pair(r.sent, r.received), "", -1);
    t.Row("lost outside recovery windows", std::to_string(r.lost), "0", r.lost == 0);
    t.Row("duplicated", std::to_string(r.duplicated), "0", r.duplicated == 0);
    t.Row("reordered outside recovery", std::to_string(r.reordered), "0", r.reordered == 0);
    t.Row("lost inside recovery windows", std::to_string(r.lostInRecovery), "", -1);
    unsigned injected = 0;
    unsigned handled = 0;
    // An absorbed fault counts as handled, a stuck one does not. With 8 injected, 6 recovered, 1
    // absorbed and 1 stuck, the total row shows 7 / 8 and fails. With no faults it compares 0 with
    // 0 and holds.
    for (const auto& [kind, tally] : r.faults) {
        injected += tally.injected;
        handled += tally.recovered + tally.absorbed;
        t.Row("  fault " + kind, Pair(tally.injected, tally.recovered) + " recovered" +
                                     (tally.absorbed ? ", " + std::to_string(tally.absorbed) + " absorbed" : ""),
              "", -1);
    }
    t.Row("faults handled / injected", Pair(handled, injected), "all", handled == injected);
    // The minimum and maximum need at least one sample, so a run without recoveries has no timing
    // rows, and timing cannot fail it.
    if (!r.recoveryMs.empty()) {
        const double median = Median(r.recoveryMs);
        const double closeMedian = Median(r.closeMs);
        const double lo = *std::min_element(r.recoveryMs.begin(), r.recoveryMs.end());
        const double hi = *std::max_element(r.recoveryMs.begin(), r.recoveryMs.end());
        // With a close median of 200 ms this is 3000, so a median from 2700 to 3300 holds. A
        // median of 3100 then allows a maximum of up to 4650.
        const double expected = kPausesMs + closeMedian;
        t.Row("recovery ms min / median / max", Num(lo) + " / " + Num(median) + " / " + Num(hi), "", -1);
        t.Row("  stack close inside, median ms", Num(closeMedian), "", -1);
        // Shown but not judged when the run is untimed.
        auto timing = [&](bool held) { return options.judgeTiming ? (held ? 1 : 0) : -1; };
        t.Row("recovery median", Num(median) + " ms", "2800 + close = " + Num(expected) + " +-10%",
              timing(median >= expected * 0.9 && median <= expected * 1.1));
        t.Row("recovery max / median", Num(hi * 100 / median) + " %", "<= 150 %",
              timing(hi <= median * 1.5));
    }
    // Only start and end are compared, and ending with fewer also holds; the middle figure is
    // shown to tell where a rise began. The threads row works the same way.
    t.Row("fds start / after warm-up / end",
          std::to_string(r.atStart.fds) + " / " + std::to_string(r.afterWarmUp.fds) + " / " +
              std::to_string(r.atEnd.fds),
          "flat", r.atEnd.fds <= r.atStart.fds);
    t.Row("threads start / after warm-up / end",
          std::to_string(r.atStart.threads) + " / " + std::to_string(r.afterWarmUp.threads) + " / " +
              std::to_string(r.atEnd.threads),
          "flat", r.atEnd.threads <= r.atStart.threads);
    t.Row("warm-up", std::to_string(r.warmUpCycles) + " of " + std::to_string(r.powerCycles) +
                         " power cycles", "", -1);
    t.Row("RSS kB start / after warm-up / end",
          std::to_string(r.atStart.rssKb) + " / " + std::to_string(r.afterWarmUp.rssKb) + " / " +
              std::to_string(r.atEnd.rssKb),
          "", -1);
    // Memory is measured against the warm-up reading, not the start. The casts come before the
    // subtraction so that shrinking gives a negative figure, and a missing reading of 0 gives 0
    // instead of a division by zero. From 20000 to 20150 kB is +0.75% and holds; 20200 is +1.00%
    // and fails. After a warm-up of 1024 cycles, judging begins at 1124 cycles in total.
    const double growth = r.afterWarmUp.rssKb
                              ? 100.0 * (double(r.atEnd.rssKb) - double(r.afterWarmUp.rssKb)) / double(r.afterWarmUp.rssKb)
                              : 0;
    char growthText[32];
    std::snprintf(growthText, sizeof growthText, "%+.2f%%", growth);
    // Below 100 cycles after the warm-up the figure is noise, not growth.
    t.Row("RSS growth after warm-up", growthText, "< +1% (100+ cycles after)",
          r.powerCycles >= r.warmUpCycles + 100 ? (growth < 1.0) : -1);
    t.Row("power cycles done / failed", Pair(r.powerCycles, r.powerFailures), "0 failed",
          r.powerFailures == 0);
    t.Row("host exit status", std::to_string(r.hostExit), "0", r.hostExit == 0);
    // The row appears only when there is a reason, and it fails the run even if all the figures
    // are good.
    if (!r.stopReason.empty()) {
        t.Row("traffic ended early", r.stopReason, "", 0);
    }
    // Read after the last row, because AllHeld covers only the rows written so far.
    const bool fHeld = t.AllHeld() && r.stopReason.empty();
    out << (fHeld ? "verdict: every property held\n" : "verdict: a property did not hold\n");
    return fHeld;
}

namespace {

// Adds to the caller's object and returns it for chaining, so the same three members can stand
// alone or follow a cycle number.
sim::JsonObject& AddStats(sim::JsonObject& json, const ProcessStats& stats)
{
    return json.Raw("threads", std::to_string(stats.threads))
        .Raw("fds", std::to_string(stats.fds))
        .Number("rss_kb", stats.rssKb);
}

std::string StatsJson(const ProcessStats& stats)
{
    sim::JsonObject json;
    return AddStats(json, stats).Text();
}

}  // namespace

// The verdict comes in as held and is not worked out again, so the caller decides what the JSON
// says. Nested objects and arrays are built first and inserted as finished text. After a setup
// error the figures are still written, as they stand in r.
std::string ReportJson(const SoakOptions& options, const SoakResult& r, bool held)
{
    sim::JsonObject settings;
    settings.Number("packets", options.packets)
        .Number("seconds", options.seconds)
        .Number("size", options.size)
        .Number("window", options.window)
        .Number("fault_every", options.faultEvery)
        .Number("sleep_every", options.sleepEvery)
        .Number("power_cycles", options.powerCycles)
        .Bool("timing_judged", options.judgeTiming);
    sim::JsonObject faults;
    // The map yields the kinds sorted by name, not in the order given on the command line. The
    // stuck count is written out here, while the table shows it only as the gap between handled
    // and injected.
    for (const auto& [kind, tally] : r.faults) {
        faults.Raw(kind, sim::JsonObject()
                             .Number("injected", tally.injected)
                             .Number("recovered", tally.recovered)
                             .Number("absorbed", tally.absorbed)
                             .Number("stuck", tally.stuck)
                             .Text());
    }
    sim::JsonArray recoveries;
    for (const RecoverySample& recovery : r.recoveries) {
        recoveries.Raw(sim::JsonObject()
                           .String("kind", recovery.kind)
                           .Number("after_packets", recovery.afterPackets)
                           .Raw("ms", sim::JsonNumber(recovery.ms, 1))
                           .Text());
    }
    sim::JsonArray closes;
    for (const double ms : r.closeMs) {
        closes.Raw(sim::JsonNumber(ms, 1));
    }
    sim::JsonArray samples;
    for (const CycleSample& sample : r.cycleSamples) {
        sim::JsonObject json;
        // The cycle number is added first, then the figures go into the same object.
        samples.Raw(AddStats(json.Number("cycle", sample.cycle), sample.stats).Text());
    }
    sim::JsonObject json;
    json.Raw("settings", settings.Text());
    // Present only when the host did not come up, so a reader can test for the member itself;
    // stop_reason below follows the same rule.
    if (!r.setupError.empty()) {
        json.String("setup_error", r.setupError);
    }
    json.Number("sent", r.sent)
        .Number("received", r.received)
        .Number("lost", r.lost)
        .Number("lost_in_recovery", r.lostInRecovery)
        .Number("duplicated", r.duplicated)
        .Number("reordered", r.reordered)
        .Raw("faults", faults.Text())
        .Raw("recoveries", recoveries.Text())
        .Raw("close_ms", closes.Text())
        .Number("sleep_cycles", r.sleepCycles)
        .Number("power_cycles", r.powerCycles)
        .Number("power_failures", r.powerFailures)
        .Number("warm_up_cycles", r.warmUpCycles)
        .Raw("at_start", StatsJson(r.atStart))
        .Raw("after_warm_up", StatsJson(r.afterWarmUp))
        .Raw("at_end", StatsJson(r.atEnd))
        .Raw("cycle_samples", samples.Text())
        .Raw("traffic_seconds", sim::JsonNumber(r.seconds, 1))
        .Raw("host_exit", std::to_string(r.hostExit));
    if (!r.stopReason.empty()) {
        json.String("stop_reason", r.stopReason);
    }
    json.Bool("held", held);
    return json.Text();
}

}  // namespace qzv::soak
