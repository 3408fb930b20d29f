// Carries out control requests in-process through the platform API only,
// as any program of the device would: the stream device QZV1: (power
// requests, test mode, address text, raw packets) and named events.
// Events that a request touched stay open until the object goes, so the
// host holds them as a party would (a named event lives while a handle
// does).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ce/types.h"
#include "host/lib/ctl_protocol.h"

namespace qzv::host {

// One item of stats: "label: text" for people; "key": json for scripts
// (json is JSON text; empty: the text as a JSON string).
struct StatItem {
    std::string key;
    std::string label;
    std::string text;
    std::string json;
};

// What the host adds for its requests beyond QZV1:. Either may be empty.
struct CtlHooks {
    // Calls send() and returns the Command Complete or Command Status
    // (H4, type byte first) that answers opcode in the stack's stream.
    std::function<std::optional<std::vector<uint8_t>>(
        uint16_t opcode, const std::function<bool()>& send, std::chrono::milliseconds limit)>
        awaitAnswer;
    // The host's counters, in display order.
    std::function<std::vector<StatItem>()> stats;
    // Whether the controller runs (its reset line released), when known:
    // test mode keeps it running after a switch-off.
    std::function<std::optional<bool>()> controllerRunning;
    // Where awaitAnswer looks for the answer, and what that means for a
    // command that got none (say, the stack has let go of the transport).
    std::function<std::string()> answerSource;
};

// How long cmd waits for its answer.
constexpr std::chrono::milliseconds kCtlCmdLimit{5000};

class CtlDevice {
public:
    explicit CtlDevice(CtlHooks hooks = {}) : m_hooks(std::move(hooks)) {}
    ~CtlDevice();
    CtlDevice(const CtlDevice&) = delete;
    CtlDevice& operator=(const CtlDevice&) = delete;

    // Any thread; requests run one at a time.
    CtlReply Execute(const CtlRequest& request);

private:
    CtlReply Event(const CtlRequest& request);
    // As text, or as one JSON object.
    CtlReply Stats(bool json);

    const CtlHooks m_hooks;
    std::mutex m_mutex;
    std::map<std::string, HANDLE> m_events;  // name -> handle this object holds
};

}  // namespace qzv::host
