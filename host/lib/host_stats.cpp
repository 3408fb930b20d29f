// What qzv-ctl stats shows of a running host.
#include "host/lib/host_stats.h"

#include <cstdio>

#include "host/lib/cmd_answer.h"
#include "host/lib/controller_info.h"
#include "sim/json.h"

namespace qzv::host {
namespace {

// Gathers the identity and counters of a running host into a list of items, each with a key, a
// label and a readable text, and nearly all with the same value as JSON. HostStats copies the wire
// statistics once and works from that copy, while the stack, the packet tap and the script watch
// are asked one by one, so figures from different sources can be moments apart. AddIdentity
// supplies the leading items and SimulatorLine the one that needs the simulator. An address,
// version, script or line that is not known yet still gets an item, with null as its JSON.
std::string Traffic(const TrafficCount& count)
{
    return std::to_string(count.packets) + " packets, " + std::to_string(count.bytes) + " bytes";
}

StatItem TrafficItem(const std::string& key, const std::string& label, const TrafficCount& count)
{
    return StatItem{key, label, Traffic(count),
                    sim::JsonObject().Number("packets", count.packets).Number("bytes", count.bytes).Text()};
}

// A plain decimal number is valid JSON as it stands, so the same string serves as text and as
// JSON.
StatItem CountItem(const std::string& key, const std::string& label, uint64_t count)
{
    return StatItem{key, label, std::to_string(count), std::to_string(count)};
}

// "Bluetooth 2.1 (0x04)", as btmon shows a version.
std::string Version(uint8_t version)
{
    char hex[8];
    // A byte gives four characters and the terminating null, which fits the eight bytes of the
    // buffer.
    std::snprintf(hex, sizeof hex, "0x%02x", version);
    return CoreVersionName(version) + " (" + hex + ")";
}

std::string Hex16(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// What hciconfig -a tells of a controller: its address, versions and
// maker, and here also the init script its configuration ran.
void AddIdentity(const Stack& stack, const InitScriptWatch& scripts, const WireStats& wire,
                 std::vector<StatItem>& items)
{
    // Read once, so that the text and the JSON cannot disagree if the stack learns the address in
    // between. The JSON is a quoted string, or a bare null.
    const std::optional<BdAddr> address = stack.Address();
    items.push_back(StatItem{"address", "address", address ? FormatAddress(*address) : "unknown (not read yet)",
                             address ? sim::JsonString(FormatAddress(*address)) : "null"});
    // One version answer feeds three items. Until it has come, a single item with the key
    // "version" takes their place, so a reader of the list cannot count on "hci_version" being
    // there.
    if (const std::optional<LocalVersion>& v = wire.version) {
        items.push_back(StatItem{"hci_version", "HCI version",
                                 Version(v->hciVersion) + ", revision " + Hex16(v->hciRevision),
                                 sim::JsonObject()
                                     .Number("version", v->hciVersion)
                                     .Number("revision", v->hciRevision)
                                     .Text()});
        items.push_back(StatItem{"lmp_version", "LMP version",
                                 Version(v->lmpVersion) + ", subversion " + Hex16(v->lmpSubversion),
                                 sim::JsonObject()
                                     .Number("version", v->lmpVersion)
                                     .Number("subversion", v->lmpSubversion)
                                     .Text()});
        // The maker's name appears in the text alone; the JSON is the bare number.
        items.push_back(StatItem{"manufacturer", "manufacturer", ManufacturerName(v->manufacturer) + " (" + std::to_string(v->manufacturer) + ")",
                                 std::to_string(v->manufacturer)});
    } else {
        items.push_back(StatItem{"version", "version", "unknown (the controller has not answered the version query)",
                                 "null"});
    }
    const InitScriptRun run = scripts.LastRun();
    if (run.files.empty()) {
        items.push_back(StatItem{"init_script", "init script", "none run", "null"});
        return;
    }
    // The first file is the script that was run, and the rest are those it included. The test
    // above has made sure that front() exists.
    std::string text = run.files.front();
    sim::JsonObject json;
    json.String("file", run.files.front());
    std::string included;
    sim::JsonArray includedJson;
    for (size_t i = 1; i < run.files.size(); i++) {
        // The separator goes before each name but the first included one: files a, b and c give "a
        // (including b, c)".
        included += (i > 1 ? ", " : "") + run.files[i];
        includedJson.Raw(sim::JsonString(run.files[i]));
    }
    if (!included.empty()) {
        text += " (including " + included + ")";
    }
    // An empty line means there is no setting to quote, so a phrase stands in for it. The JSON
    // gives the baud rate and the list of included files in either case, even when that list is
    // empty.
    text += ", started at " + (run.line.empty() ? std::string("the port's first settings") : run.line);
    json.Raw("included", includedJson.Text()).Number("start_baud", run.baud);
    items.push_back(StatItem{"init_script", "init script", text, json.Text()});
}

// The rate the simulator's end of the line is at, beside the one the
// driver last set: any process that opens the pty's path can change the
// line beneath the driver (which then logs nothing), and a paced simulator
// keeps to that rate.
std::string SimulatorLine(SimProcess& sim, const std::string& driverLine)
{
    const std::string answer = sim.Request("line");
    const std::string key = "baud=";
    const size_t at = answer.find(key);
    // An answer that does not start with "ok " or has no baud field is shown as it came, so the
    // reason reaches the user.
    if (answer.rfind("ok ", 0) != 0 || at == std::string::npos) {
        return "unknown (" + answer + ")";
    }
    // In "ok baud=115200 x" the key is at 3 and the next space at 14, so 14 - 3 - 5 takes the six
    // digits. If no space follows, find gives npos, the count stays huge and substr stops at the
    // end of the answer.
    const std::string baud = answer.substr(at + key.size(), answer.find(' ', at) - at - key.size());
    std::string text = baud + " baud";
    // The driver's line has its rate as the first word. Both rates are compared as text, so they
    // have to be written alike to match.
    const std::string driverBaud = driverLine.substr(0, driverLine.find(' '));
    // Before the driver has set a line there is nothing to compare with, and the simulator's rate
    // stands alone.
    if (!driverLine.empty() && driverBaud != baud) {
        text += ", not the " + driverBaud + " baud the driver set: another opener of the port changed it";
    }
    return text;
}

}  // namespace

// The items come back in the order they are added here. sim may be null; the other sources are
// references and must outlive the call.
std::vector<StatItem> HostStats(const WireCapture& wireCapture, const PacketTap& tap, const Stack& stack,
                                const InitScriptWatch& scripts, SimProcess* sim)
{
    const WireStats wire = wireCapture.Stats();
    std::vector<StatItem> items;
    AddIdentity(stack, scripts, wire, items);
    items.push_back(TrafficItem("wire_to_controller", "wire to controller", wire.toController));
    items.push_back(TrafficItem("wire_from_controller", "wire from controller", wire.fromController));
    items.push_back(TrafficItem("stack_sent", "stack sent", tap.Count(Direction::kSent)));
    items.push_back(TrafficItem("stack_received", "stack received", tap.Count(Direction::kReceived)));
    // The controller sleeps once it has announced it; a wake-up is
    // asked for by either side.
    const uint64_t sleeps = wire.sleepFromController[0];
    // Wake-ups from both sides are added up but sleeps come from the controller alone, so the two
    // figures need not match: 4 sleeps with 3 and 2 wake-ups show as 4 and 5.
    const uint64_t wakeUps = wire.sleepToController[2] + wire.sleepFromController[2];
    items.push_back(StatItem{"sleep_transitions", "sleep transitions",
                             std::to_string(sleeps) + " to sleep, " + std::to_string(wakeUps) + " wake-ups",
                             sim::JsonObject().Number("to_sleep", sleeps).Number("wake_ups", wakeUps).Text()});
    items.push_back(CountItem("recoveries", "recoveries", stack.Recoveries()));
    items.push_back(StatItem{"stack_stops_and_starts", "stack stops and starts",
                             std::to_string(stack.ServiceStops()) + ", " + std::to_string(stack.ServiceStarts()),
                             sim::JsonObject()
                                 .Number("stops", stack.ServiceStops())
                                 .Number("starts", stack.ServiceStarts())
                                 .Text()});
    // Taken once, so the test for an open transport and the subtraction see the same value even if
    // the transport closes meanwhile.
    const auto since = stack.OpenSince();
    // The cast cuts off fractions, so 2.9 s counts as 2. A closed transport also gives 0, and only
    // the text tells it from one opened less than a second ago.
    const uint64_t onSeconds =
        since ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - *since)
                                          .count())
              : 0;
    items.push_back(StatItem{"on_time_s", "on-time so far",
                             since ? std::to_string(onSeconds) + " s since the transport opened"
                                   : std::string("0 s (the transport is closed)"),
                             std::to_string(onSeconds)});
    // An empty string means that no line setting has been recorded; the JSON then says null, not
    // an empty string.
    items.push_back(StatItem{"line", "line", wire.line.empty() ? std::string("not set yet") : wire.line,
                             wire.line.empty() ? "null" : sim::JsonString(wire.line)});
    items.push_back(CountItem("line_changes", "line changes", wire.lineChanges));
    // Without a simulator the item is left out altogether, not shown as unknown. Its JSON field is
    // left empty, unlike that of the other items, so the rate is found in the text alone.
    if (sim != nullptr) {
        items.push_back(StatItem{"line_at_simulator", "line at the simulator", SimulatorLine(*sim, wire.line), ""});
    }
    items.push_back(CountItem("reset_pulses", "reset pulses", wire.resetPulses));
    items.push_back(CountItem("stray_bytes", "stray bytes (starting no packet)", wire.strayBytes));
    return items;
}

}  // namespace qzv::host
