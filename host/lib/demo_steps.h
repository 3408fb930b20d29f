// The demo's steps, one member each.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/lib/demo.h"

namespace qzv::host {

struct StepResult {
    std::string name;
    bool ok = false;
    std::vector<std::string> details;
};

class DemoSteps {
public:
    explicit DemoSteps(const DemoSetup& setup) : m_setup(setup) {}

    StepResult ResetPulse();
    StepResult ResetAndConfiguration();
    StepResult ReadAddress();
    StepResult Inquiry();
    StepResult AclExchange();
    StepResult SleepAndWake();
    StepResult Recovery();

    // The stack was shut down (Ctrl-C): the remaining steps are skipped.
    bool Cancelled() const { return m_cancelled || m_setup.stack.IsShutDown(); }

private:
    // Sends a packet as one of the stack's users; false with a detail line.
    bool Send(const Bytes& packet, StepResult* result);
    // The next delivered packet for which keep holds; others are dropped.
    std::optional<Bytes> WaitFor(const std::function<bool(const Bytes&)>& keep,
                                 std::chrono::milliseconds limit);
    std::optional<Bytes> WaitForComplete(uint16_t opcode, std::chrono::milliseconds limit);
    bool SimCommand(const std::string& line, StepResult* result);
    // Polls the simulator's stats until pred holds or the limit passes.
    bool WaitForSim(const std::function<bool(std::map<std::string, std::string>&)>& pred,
                    std::chrono::milliseconds limit);
    uint64_t SimCounter(const std::string& key);

    const DemoSetup& m_setup;
    bool m_cancelled = false;
    std::optional<InquiryResponse> m_peer;
};

}  // namespace qzv::host
