// The demo's steps.
#include "host/lib/demo_steps.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "host/lib/hci_names.h"
#include "sim/h4.h"

namespace qzv::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the stack and the simulator through the demo and judges each step by what comes back:
// delivered packets, the simulator's counters and command list, and the counts of the reset wire
// and the gate. A step starts as failed, and Send and SimCommand add their reason to its details,
// so it can return at once when one of them fails. Answers are awaited through WaitFor, which
// empties the shared queue as it goes, so a packet passed over by one wait is gone for the next.
// Inquiry must run before AclExchange, which needs the device left in m_peer.
constexpr uint32_t kGeneralInquiryLap = 0x9E8B33;
constexpr uint8_t kInquiryLength = 2;  // 2.56 s on air, shortened by the simulator's time scale
constexpr int kSleepCycles = 3;

std::string Hex16(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Byte 0 is the packet type, and the opcode follows with its low byte first: 01 03 0c 00 gives
// 0x0c03. Anything shorter than three bytes gives 0, so callers need no length check.
uint16_t OpcodeOf(const Bytes& command)
{
    return command.size() >= 3 ? static_cast<uint16_t>(command[1] | (command[2] << 8)) : 0;
}

// The simulator's "commands" answer: "ok N HEX HEX ...".
std::vector<Bytes> ParseCommandList(const std::string& answer)
{
    std::vector<Bytes> commands;
    std::istringstream words(answer);
    std::string word;
    // The count is read over and not compared with the words that follow. For "ok 2 01030c00
    // 01011000" the loop starts at the third word and gives two commands; a word that ParseHex
    // rejects is left out.
    words >> word >> word;  // "ok", the count
    while (words >> word) {
        Bytes bytes;
        if (sim::ParseHex(word, &bytes)) {
            commands.push_back(bytes);
        }
    }
    return commands;
}

}  // namespace

// Allows 10 s for the transport to be up, so a step may send while the stack is still coming back.
// Every outcome but kSent leaves a detail line, and a shutdown also sets m_cancelled, which makes
// RunDemo skip the steps after this one.
bool DemoSteps::Send(const Bytes& packet, StepResult* result)
{
    switch (m_setup.stack.Send(packet, seconds(10))) {
    case Stack::SendResult::kSent: return true;
    case Stack::SendResult::kNotReady: result->details.push_back("the transport was not up within 10 s"); break;
    case Stack::SendResult::kRefused: result->details.push_back("HCI_WritePacket refused " + HexBytes(packet, 0, 8)); break;
    case Stack::SendResult::kShutdown: m_cancelled = true; result->details.push_back("stopped"); break;
    }
    return false;
}

std::optional<Bytes> DemoSteps::WaitFor(const std::function<bool(const Bytes&)>& keep, milliseconds limit)
{
    // The deadline is fixed once, so packets that keep turns down do not extend the wait: with a
    // limit of 10 s and one of them after 4 s, Next gets the 6 s that are left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The cast drops fractions, so less than a whole millisecond left counts as time up.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::optional<Bytes> packet = m_setup.delivered.Next(left);
        if (packet && keep(*packet)) {
            return packet;
        }
    }
}

std::optional<Bytes> DemoSteps::WaitForComplete(uint16_t opcode, milliseconds limit)
{
    return WaitFor([opcode](const Bytes& p) {
        std::optional<CommandComplete> complete = ParseCommandComplete(p);
        return complete && complete->opcode == opcode;
    }, limit);
}

bool DemoSteps::SimCommand(const std::string& line, StepResult* result)
{
    std::string answer;
    if (m_setup.sim.Command(line, &answer)) {
        return true;
    }
    result->details.push_back("the simulator refused \"" + line + "\": " + answer);
    return false;
}

bool DemoSteps::WaitForSim(const std::function<bool(std::map<std::string, std::string>&)>& pred,
                           milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !Cancelled()) {
        std::map<std::string, std::string> stats = m_setup.sim.Stats();
        // An empty map gives nothing to judge by, so pred is not asked and the polling goes on.
        // pred may add keys through operator[], since each round has its own map.
        if (!stats.empty() && pred(stats)) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

uint64_t DemoSteps::SimCounter(const std::string& key)
{
    std::map<std::string, std::string> stats = m_setup.sim.Stats();
    auto it = stats.find(key);
    // An absent key counts as 0, also when Stats gave an empty map. A key that is present must
    // hold a number, because std::stoull throws on other text.
    return it == stats.end() ? 0 : std::stoull(it->second);
}

StepResult DemoSteps::ResetPulse()
{
    StepResult r{"reset pulse", false, {}};
    std::map<std::string, std::string> stats = m_setup.sim.Stats();
    const uint64_t edges = m_setup.resetWire.Releases();
    // The wire must have seen a release, and the simulator must report both a high line and a
    // counted reset. operator[] on a missing reset_line gives an empty string, which fails the
    // comparison.
    r.ok = edges >= 1 && stats["reset_line"] == "1" && SimCounter("line_resets") >= 1;
    r.details.push_back("GPIO " + std::to_string(m_setup.dwResetPin) + " driven " +
                        std::to_string(m_setup.resetWire.Drives()) + " times by the driver's open; the controller came out of reset " +
                        std::to_string(edges) + " time(s), line now " + (stats["reset_line"] == "1" ? "high" : "low"));
    return r;
}

StepResult DemoSteps::ResetAndConfiguration()
{
    StepResult r{"HCI Reset with the post-reset configuration", false, {}};
    std::string answer;
    if (!m_setup.sim.Command("commands", &answer)) {
        r.details.push_back("the simulator did not list its commands: " + answer);
        return r;
    }
    std::vector<Bytes> commands = ParseCommandList(answer);
    // The value commands.size() stands for "no Reset found"; the counting loop below then starts
    // past the end and counts nothing, and the step fails.
    size_t reset = commands.size();
    for (size_t i = 0; i < commands.size(); ++i) {
        if (OpcodeOf(commands[i]) == kOpReset) {
            reset = i;
            break;
        }
    }
    // What the driver sent between the stack's Reset and the stack's
    // next command, grouped by opcode in order of first appearance.
    std::vector<std::pair<uint16_t, unsigned>> groups;
    size_t configuration = 0;
    // With the opcodes 0x0c03, 0x1001, 0xfc01, 0xfc01, 0x1009 this counts three commands in two
    // groups and stops at 0x1009, Read BD_ADDR.
    for (size_t i = reset + 1; i < commands.size() && OpcodeOf(commands[i]) != kOpReadBdAddr; ++i) {
        ++configuration;
        uint16_t opcode = OpcodeOf(commands[i]);
        auto it = std::find_if(groups.begin(), groups.end(), [opcode](const auto& g) { return g.first == opcode; });
        if (it == groups.end()) {
            groups.emplace_back(opcode, 1);
        } else {
            ++it->second;
        }
    }
    // A configuration above 0 proves that commands[reset + 1] exists, so it has to be tested
    // first.
    bool versionFirst = configuration > 0 && OpcodeOf(commands[reset + 1]) == kOpReadLocalVersion;
    r.ok = reset < commands.size() && versionFirst;
    r.details.push_back("the driver sent " + std::to_string(configuration) +
                        " commands of its own before the Reset's Command Complete reached the stack:");
    for (const auto& [opcode, count] : groups) {
        r.details.push_back("  " + std::to_string(count) + " x " + OpcodeName(opcode) + " (" + Hex16(opcode) + ")");
    }
    return r;
}

StepResult DemoSteps::ReadAddress()
{
    StepResult r{"Read BD_ADDR", false, {}};
    // Nothing is sent here; the stack already holds the address from its bring-up.
    std::optional<BdAddr> address = m_setup.stack.Address();
    r.ok = address.has_value();
    r.details.push_back("controller address " + (address ? FormatAddress(*address) : std::string("unknown")));
    return r;
}

StepResult DemoSteps::Inquiry()
{
    StepResult r{"inquiry", false, {}};
    if (!SimCommand("inquiry-results 3", &r) || !SimCommand("time-scale 0.2", &r)) {
        return r;
    }
    // Packets left from earlier go first, so that an old Inquiry Complete cannot end the wait
    // below before the new inquiry has reported.
    m_setup.delivered.Clear();
    if (!Send(MakeInquiry(kGeneralInquiryLap, kInquiryLength, 0), &r)) {
        return r;
    }
    std::vector<InquiryResponse> found;
    // The predicate also collects: it stores the responses of a result event before it tests for
    // Inquiry Complete, the only packet that ends the wait. Responses that came before a time-out
    // are therefore kept in found.
    std::optional<Bytes> complete = WaitFor([&found](const Bytes& p) {
        if (std::optional<std::vector<InquiryResponse>> responses = ParseInquiryResults(p)) {
            found.insert(found.end(), responses->begin(), responses->end());
        }
        std::optional<Event> event = ParseEvent(p);
        return event && event->code == kEvInquiryComplete;
    }, seconds(15));
    for (const InquiryResponse& one : found) {
        char text[96];
        std::snprintf(text, sizeof text, "found %s class 0x%06x clock offset 0x%04x", FormatAddress(one.addr).c_str(),
                      one.classOfDevice, one.clockOffset);
        r.details.push_back(text + (one.rssi ? " RSSI " + std::to_string(*one.rssi) + " dBm" : std::string()));
    }
    r.ok = complete.has_value() && !found.empty();
    if (!complete) {
        r.details.push_back("no Inquiry Complete within 15 s");
    }
    // The first device is kept even when Inquiry Complete did not come, so the ACL exchange can
    // still run after a failed inquiry.
    if (!found.empty()) {
        m_peer = found.front();
    }
    return r;
}

StepResult DemoSteps::AclExchange()
{
    StepResult r{"ACL exchange", false, {}};
    if (!m_peer) {
        r.details.push_back("no device to connect to (the inquiry found none)");
        return r;
    }
    if (!SimCommand("acl echo", &r) ||
        !Send(MakeCreateConnection(m_peer->addr, m_peer->pageScanRepetitionMode, m_peer->clockOffset), &r)) {
        return r;
    }
    std::optional<ConnectionComplete> connection;
    // The predicate stores the parsed event in connection, so WaitFor's own result is not needed.
    // The first Connection Complete ends the wait whatever its status; after a time-out connection
    // is still empty.
    WaitFor([&connection](const Bytes& p) {
        connection = ParseConnectionComplete(p);
        return connection.has_value();
    }, seconds(10));
    if (!connection || connection->status != 0) {
        r.details.push_back(connection ? "Connection Complete with status " + std::to_string(connection->status)
                                       : "no Connection Complete within 10 s");
        return r;
    }
    const uint16_t handle = connection->handle;
    r.details.push_back("connected to " + FormatAddress(connection->addr) + " on handle " + Hex16(handle));
    size_t echoed = 0;
    size_t bytes = 0;
    // ACL payload sizes; each is one whole L2CAP frame, so that the
    // decoders of the captures read it as such.
    const size_t sizes[] = {17, 339, 1021};
    for (size_t size : sizes) {
        // The L2CAP header takes the other 4 bytes: a size of 17 leaves 13 for data, and the
        // finished frame is 17 bytes long again.
        Bytes data(size - 4);
        for (size_t i = 0; i < data.size(); ++i) {
            // The pattern depends on the size too, so the echo of another packet does not match:
            // size 17 starts 17, 48, 79, and size 339 starts 83, 114, 145, as only the low 8 bits
            // are kept.
            data[i] = static_cast<uint8_t>(i * 31 + size);
        }
        const Bytes payload = MakeL2capFrame(kL2capTestChannel, data);
        if (!Send(MakeAclData(handle, 2, payload), &r)) {
            return r;
        }
        std::optional<Bytes> back = WaitFor([handle](const Bytes& p) {
            std::optional<AclData> acl = ParseAclData(p);
            return acl && acl->handle == handle;
        }, seconds(10));
        std::optional<AclData> acl = back ? ParseAclData(*back) : std::nullopt;
        // The whole frame is compared, header included. The first packet on the handle decides;
        // after a changed one there is no wait for another.
        if (!acl || acl->payload != payload) {
            r.details.push_back(std::to_string(size) + "-byte packet: " + (acl ? "came back changed" : "did not come back"));
            return r;
        }
        ++echoed;
        bytes += size;
    }
    r.details.push_back(std::to_string(echoed) + " ACL packets (" + std::to_string(bytes) +
                        " bytes, L2CAP frames on channel " + Hex16(kL2capTestChannel) + ") sent and echoed back intact");
    if (!Send(MakeDisconnect(handle, 0x13), &r)) {
        return r;
    }
    // Each earlier return leaves r.ok false, so passing takes all three echoes and the
    // disconnection.
    r.ok = WaitFor([](const Bytes& p) {
        std::optional<Event> event = ParseEvent(p);
        return event && event->code == kEvDisconnectionComplete;
    }, seconds(10)).has_value();
    r.details.push_back(r.ok ? "disconnected" : "no Disconnection Complete within 10 s");
    return r;
}

StepResult DemoSteps::SleepAndWake()
{
    StepResult r{"sleep and wake cycles", false, {}};
    // The counters may already hold sleeps from before this step, so only their growth is judged:
    // from 2 to 5 is 3 cycles.
    const uint64_t acksBefore = SimCounter("sleep_ack_received");
    const uint64_t wakesBefore = SimCounter("wake_up_ack_sent");
    for (int cycle = 1; cycle <= kSleepCycles; ++cycle) {
        if (!SimCommand("sleep-now", &r)) {
            return r;
        }
        // The command must not go out before the controller sleeps; it would then need no wake-up,
        // and the handshake count at the end would fall short.
        if (!WaitForSim([](auto& s) { return s["sleep_state"] == "asleep"; }, seconds(5))) {
            r.details.push_back("cycle " + std::to_string(cycle) + ": the controller did not fall asleep");
            return r;
        }
        // A command from the stack: the driver wakes the controller first.
        if (!Send(MakeCommand(kOpReadLocalVersion), &r)) {
            return r;
        }
        if (!WaitForComplete(kOpReadLocalVersion, seconds(10))) {
            r.details.push_back("cycle " + std::to_string(cycle) + ": no answer after the wake-up");
            return r;
        }
        r.details.push_back("cycle " + std::to_string(cycle) +
                            ": controller went to sleep (acknowledged), the stack's command woke it, answered");
    }
    const uint64_t acks = SimCounter("sleep_ack_received") - acksBefore;
    const uint64_t wakes = SimCounter("wake_up_ack_sent") - wakesBefore;
    r.ok = acks == kSleepCycles && wakes == kSleepCycles;
    r.details.push_back(std::to_string(acks) + " go-to-sleep acknowledgements and " + std::to_string(wakes) +
                        " wake-up handshakes seen by the controller");
    return r;
}

StepResult DemoSteps::Recovery()
{
    StepResult r{"recovery after a garbage byte", false, {}};
    // Both starting counts must be read before the garbage byte is sent. Read later, they could
    // already include the restart, and the loop below would wait for a second one.
    const uint64_t opens = m_setup.stack.Gate().Opens();
    const uint64_t lineResets = SimCounter("line_resets");
    const auto start = std::chrono::steady_clock::now();
    if (!SimCommand("garbage 0xff", &r)) {
        return r;
    }
    const auto deadline = start + seconds(20);
    while (m_setup.stack.Gate().Opens() == opens && std::chrono::steady_clock::now() < deadline && !Cancelled()) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    // One deadline of 20 s covers both waits: when the new open shows after 6 s, WaitUntilReady
    // gets the 14 s left. The count is compared again because the loop also ends on time-out and
    // on shutdown, and std::max keeps a passed deadline from giving a negative wait.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (m_setup.stack.Gate().Opens() == opens || !m_setup.stack.Gate().WaitUntilReady(std::max(left, milliseconds(0)))) {
        r.details.push_back("the transport was not stopped and started again within 20 s");
        return r;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    r.details.push_back("the driver saw the stray byte, asked the stack to stop and restart the transport; back in " +
                        std::to_string(took.count()) + " ms");
    r.details.push_back("controller reset again (" + std::to_string(SimCounter("line_resets") - lineResets) +
                        " reset pulse) and configured anew");
    // Being ready does not yet show that packets get through, so a fresh command and its answer
    // decide the step.
    if (!Send(MakeReadBdAddr(), &r)) {
        return r;
    }
    std::optional<Bytes> answer = WaitForComplete(kOpReadBdAddr, seconds(10));
    std::optional<BdAddr> address = answer ? ParseBdAddrComplete(*answer) : std::nullopt;
    r.ok = address.has_value();
    r.details.push_back(address ? "traffic resumed: Read BD_ADDR answered " + FormatAddress(*address)
                                : "no traffic after the recovery");
    return r;
}

}  // namespace qzv::host
