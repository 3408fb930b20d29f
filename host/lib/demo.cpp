// The demo's steps. Each step waits for what it needs with a generous
// limit and reports what happened; a step that fails does not stop the
// ones after it unless they need its result.
#include "host/lib/demo.h"

#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "host/lib/console.h"
#include "host/lib/demo_steps.h"

namespace qzv::host {
namespace {

// Runs the demo's steps one after another on the caller's thread through a table of DemoSteps
// members, prints each result as it comes, and closes with a summary. One DemoSteps object serves
// the whole run, since a later step uses what an earlier one left in it: the inquiry stores the
// device that the ACL exchange connects to. After each step the loop asks whether the stack was
// shut down and, if so, leaves out the rest. The summary is printed either way, and RunDemo
// returns true only when all planned steps ran and passed.
std::string Fixed(double value, const char* format)
{
    // The format %.1f turns 12.34 into 12.3; snprintf cuts a text that would overrun the buffer to
    // 31 characters.
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void PrintSummary(const DemoSetup& setup, const std::vector<StepResult>& results,
                  std::chrono::steady_clock::duration took)
{
    size_t passed = 0;
    for (const StepResult& r : results) {
        passed += r.ok;
    }
    const TrafficCount sent = setup.tap.Count(Direction::kSent);
    const TrafficCount received = setup.tap.Count(Direction::kReceived);
    PrintLine("");
    PrintLine("summary");
    for (const StepResult& r : results) {
        PrintLine(std::string("  ") + (r.ok ? "ok    " : "FAILED") + "  " + r.name);
    }
    PrintLine("  bring-up time: " + std::to_string(setup.stack.BringUpTime().count()) +
              " ms (HCI_OpenConnection to the Read BD_ADDR answer)");
    PrintLine("  stack to controller: " + std::to_string(sent.packets) + " packets, " +
              std::to_string(sent.bytes) + " bytes");
    PrintLine("  controller to stack: " + std::to_string(received.packets) + " packets, " +
              std::to_string(received.bytes) + " bytes");
    const std::string capture = setup.tap.CapturePath();
    PrintLine("  capture: " + (capture.empty() ? std::string("none") : capture + " (btsnoop; btmon -r, tshark -r, Wireshark)"));
    if (!setup.wirePath.empty()) {
        PrintLine("  wire: " + setup.wirePath +
                  " (btsnoop monitor format: all that crossed the port, notes included)");
    }
    if (!setup.timelinePath.empty()) {
        PrintLine("  timeline: " + setup.timelinePath +
                  " (btsnoop monitor format: the wire as index 0, the stack's side as index 1, in one order)");
    }
    if (!setup.driverLogPath.empty()) {
        PrintLine("  driver output: " + setup.driverLogPath);
    }
    if (!setup.eventLogPath.empty()) {
        PrintLine("  event log: " + setup.eventLogPath + " (qzv-usage reads its usage records)");
    }
    const double seconds = std::chrono::duration<double>(took).count();
    // The total is the number of steps that ran, not of those planned, so a run interrupted after
    // step 3 can say 3 of 3 although RunDemo returns false.
    PrintLine("result: " + std::to_string(passed) + " of " + std::to_string(results.size()) +
              " steps passed in " + Fixed(seconds, "%.1f") + " s");
}

}  // namespace

bool RunDemo(const DemoSetup& setup)
{
    const auto start = std::chrono::steady_clock::now();
    DemoSteps steps(setup);
    using Step = StepResult (DemoSteps::*)();
    // The first three steps check what the bring-up left behind and send nothing through the
    // stack; the others make traffic of their own.
    const std::vector<Step> plan = {
        &DemoSteps::ResetPulse, &DemoSteps::ResetAndConfiguration, &DemoSteps::ReadAddress,
        &DemoSteps::Inquiry,    &DemoSteps::AclExchange,           &DemoSteps::SleepAndWake,
        &DemoSteps::Recovery,
    };
    std::vector<StepResult> results;
    for (size_t i = 0; i < plan.size(); ++i) {
        StepResult result = (steps.*plan[i])();
        std::string head = "[" + std::to_string(i + 1) + "/" + std::to_string(plan.size()) + "] " +
                           result.name + ": " + (result.ok ? "ok" : "FAILED");
        PrintLine(head);
        for (const std::string& line : result.details) {
            PrintLine("      " + line);
        }
        results.push_back(std::move(result));
        // The test comes after the result is printed and stored, so that the interrupted step
        // still shows in the summary.
        if (steps.Cancelled()) {
            PrintLine("interrupted: the remaining steps are skipped");
            break;
        }
    }
    PrintSummary(setup, results, std::chrono::steady_clock::now() - start);
    for (const StepResult& r : results) {
        if (!r.ok) {
            return false;
        }
    }
    // A shortened list may hold no failed step, so its length is compared too: 3 passed steps of 7
    // give false.
    return results.size() == plan.size();
}

}  // namespace qzv::host
