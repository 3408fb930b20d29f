// The control language: one table row per command, each a small handler
// that turns its words into Controller calls and answers one line.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/control.h"
#include "sim/pty_link.h"

namespace sim {
namespace {

using Args = std::vector<std::string>;
using Handler = std::string (*)(const ControlTargets&, const Args&);

std::string Ok(const std::string& detail = {}) { return detail.empty() ? "ok" : "ok " + detail; }
std::string Error(const std::string& detail) { return "error " + detail; }

bool Number(const std::string& text, unsigned long max, unsigned long* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

bool OnOff(const std::string& text, bool* out) {
    if (text == "on" || text == "1") return (*out = true), true;
    if (text == "off" || text == "0") return (*out = false), true;
    return false;
}

// Argument helpers answer the error themselves, so handlers stay short.
#define NEED_ARGS(lo, hi) \
    if (a.size() < (lo) || a.size() > (hi)) return Error("usage: " + Usage(a))
#define NUMBER_ARG(var, i, max, fallback)                                        \
    unsigned long var = (fallback);                                              \
    if (a.size() > (i) && !Number(a[i], (max), &var)) return Error("bad number '" + a[i] + "'")

std::string Usage(const Args& a);

std::string ResetLine(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    bool high;
    if (!OnOff(a[1], &high)) return Error("usage: " + Usage(a));
    t.controller.SetResetLine(high);
    return Ok(std::string("reset-line ") + (high ? "1" : "0"));
}

std::string Garbage(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 2u);
    NUMBER_ARG(byte, 1, 0xFF, 0xFF);
    t.controller.InjectGarbage(static_cast<uint8_t>(byte));
    return Ok();
}

std::string Oversize(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 2u);
    NUMBER_ARG(length, 1, 255, 255);
    t.controller.InjectOversizeEvent(static_cast<uint8_t>(length));
    return Ok();
}

std::string Silence(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    bool on;
    if (!OnOff(a[1], &on)) return Error("usage: " + Usage(a));
    t.controller.Update([on](Config& c) { c.silent = on; });
    return Ok();
}

std::string WakeAnswer(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    bool on;
    if (!OnOff(a[1], &on)) return Error("usage: " + Usage(a));
    t.controller.Update([on](Config& c) { c.answerWakeUp = on; });
    return Ok();
}

std::string Delay(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    NUMBER_ARG(ms, 1, 3600000, 0);
    t.controller.DelayNextAnswer(std::chrono::milliseconds(ms));
    return Ok();
}

std::string Truncate(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    t.controller.TruncateNext();
    return Ok();
}

std::string Split(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 2u);
    NUMBER_ARG(gap, 1, 10000000, 200);
    t.controller.SplitNext({}, std::chrono::microseconds(gap));
    return Ok();
}

std::string SplitAt(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 3u);
    NUMBER_ARG(offset, 1, 65540, 0);
    NUMBER_ARG(gap, 2, 10000000, 200);
    t.controller.SplitNext({offset}, std::chrono::microseconds(gap));
    return Ok();
}

std::string Raw(const ControlTargets& t, const Args& a) {
    if (a.size() < 2) return Error("usage: " + Usage(a));
    std::string hex;
    for (size_t i = 1; i < a.size(); ++i) hex += a[i];
    Bytes bytes;
    if (!ParseHex(hex, &bytes) || bytes.empty()) return Error("bad hex");
    t.controller.InjectRaw(bytes);
    return Ok();
}

std::string SleepByte(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    NUMBER_ARG(byte, 1, 0xFF, 0);
    t.controller.InjectSleepByte(static_cast<uint8_t>(byte));
    return Ok();
}

std::string SleepNow(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    if (!t.controller.RequestSleep()) return Error("not awake");
    return Ok();
}

std::string IdleSleep(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    unsigned long ms = 0;
    if (a[1] != "off" && !Number(a[1], 3600000, &ms)) return Error("bad number '" + a[1] + "'");
    t.controller.Update([ms](Config& c) { c.idleSleep = std::chrono::milliseconds(ms); });
    return Ok();
}

std::string Acl(const ControlTargets& t, const Args& a) {
    AclSettings settings;
    if (a.size() < 2 || !ParseAclMode(a[1], &settings.mode)) return Error("usage: " + Usage(a));
    size_t next = 2;
    if (settings.mode == AclMode::kSource) {
        unsigned long size;
        char* end = nullptr;
        if (a.size() < 4 || !Number(a[2], 65535, &size)) return Error("usage: " + Usage(a));
        double rate = std::strtod(a[3].c_str(), &end);
        if (*end != '\0' || !(rate >= 0)) return Error("bad rate '" + a[3] + "'");
        settings.size = static_cast<uint16_t>(size);
        settings.rate = rate;
        next = 4;
    }
    if (a.size() > next + 1) return Error("usage: " + Usage(a));
    unsigned long handle = 0;
    bool perHandle = a.size() == next + 1;
    if (perHandle && !Number(a[next], 0x0EFF, &handle)) return Error("bad handle '" + a[next] + "'");
    t.controller.Update([&](Config& c) {
        if (perHandle) {
            c.aclPerHandle[static_cast<uint16_t>(handle)] = settings;
        } else {
            c.acl = settings;
        }
    });
    return Ok();
}

std::string Address(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    BdAddr addr;
    if (!ParseAddress(a[1], &addr)) return Error("bad address '" + a[1] + "'");
    t.controller.Update([addr](Config& c) { c.address = addr; });
    return Ok();
}

std::string LmpSubversion(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    NUMBER_ARG(v, 1, 0xFFFF, 0);
    t.controller.Update([v](Config& c) { c.lmpSubversion = static_cast<uint16_t>(v); });
    return Ok();
}

std::string Manufacturer(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    NUMBER_ARG(v, 1, 0xFFFF, 0);
    t.controller.Update([v](Config& c) { c.manufacturer = static_cast<uint16_t>(v); });
    return Ok();
}

std::string VersionReplyCmd(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    if (a[1] != "normal" && a[1] != "short") return Error("usage: " + Usage(a));
    VersionReply reply = a[1] == "short" ? VersionReply::kShort : VersionReply::kNormal;
    t.controller.Update([reply](Config& c) { c.versionReply = reply; });
    return Ok();
}

std::string VersionPreface(const ControlTargets& t, const Args& a) {
    if (a.size() < 2) return Error("usage: " + Usage(a));
    Bytes packet;
    if (!(a.size() == 2 && a[1] == "off")) {
        std::string hex;
        for (size_t i = 1; i < a.size(); ++i) hex += a[i];
        if (!ParseHex(hex, &packet) || packet.empty()) return Error("bad hex");
    }
    t.controller.Update([&packet](Config& c) { c.versionPreface = packet; });
    return Ok();
}

std::string InquiryResults(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    NUMBER_ARG(n, 1, 255, 0);
    t.controller.Update([n](Config& c) { c.inquiryResults = static_cast<int>(n); });
    return Ok();
}

std::string TimeScale(const ControlTargets& t, const Args& a) {
    NEED_ARGS(2u, 2u);
    char* end = nullptr;
    double f = std::strtod(a[1].c_str(), &end);
    if (*end != '\0' || !(f >= 0)) return Error("bad factor '" + a[1] + "'");
    t.controller.Update([f](Config& c) { c.timeScale = f; });
    return Ok();
}

std::string VendorStatus(const ControlTargets& t, const Args& a) {
    NEED_ARGS(3u, 3u);
    NUMBER_ARG(opcode, 1, 0xFFFF, 0);
    if (a[2] == "off") {
        t.controller.ClearCommandStatus(static_cast<uint16_t>(opcode));
        return Ok();
    }
    NUMBER_ARG(status, 2, 0xFF, 0);
    t.controller.SetCommandStatus(static_cast<uint16_t>(opcode), static_cast<uint8_t>(status));
    return Ok();
}

std::string StatsCmd(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    return Ok(t.controller.GetStats().ToKeyValue());
}

std::string CommandsCmd(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    auto commands = t.controller.Commands();
    std::string out = std::to_string(commands.size());
    for (const Bytes& c : commands) out += " " + ToHex(c);
    return Ok(out);
}

std::string ClearCommands(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    t.controller.ClearCommands();
    return Ok();
}

std::string ConnectionsCmd(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    auto connections = t.controller.Connections();
    std::ostringstream out;
    out << connections.size();
    for (const Connection& c : connections) {
        out << " 0x" << std::hex << c.handle << "=" << FormatAddress(c.peer);
    }
    return Ok(out.str());
}

std::string Line(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    if (!t.link) return Error("no line");
    return Ok(t.link->LineSettings().ToString());
}

std::string Help(const ControlTargets&, const Args& a) {
    NEED_ARGS(1u, 1u);
    return Ok(ControlHelp());
}

std::string Quit(const ControlTargets& t, const Args& a) {
    NEED_ARGS(1u, 1u);
    if (!t.onQuit) return Error("quit not available");
    t.onQuit();
    return Ok("quit");
}

struct Row {
    const char* name;
    const char* args;
    Handler handler;
};

const Row kCommands[] = {
    {"reset-line", "0|1", ResetLine},
    {"garbage", "[BYTE]", Garbage},
    {"oversize", "[LEN]", Oversize},
    {"silence", "on|off", Silence},
    {"delay", "MS", Delay},
    {"truncate", "", Truncate},
    {"split", "[GAP_US]", Split},
    {"split-at", "OFFSET [GAP_US]", SplitAt},
    {"raw", "HEX", Raw},
    {"sleep-byte", "BYTE", SleepByte},
    {"sleep-now", "", SleepNow},
    {"idle-sleep", "MS|off", IdleSleep},
    {"wake-answer", "on|off", WakeAnswer},
    {"acl", "echo|sink [HANDLE] | source SIZE RATE [HANDLE]", Acl},
    {"address", "XX:XX:XX:XX:XX:XX", Address},
    {"lmp-subversion", "N", LmpSubversion},
    {"manufacturer", "N", Manufacturer},
    {"version-reply", "normal|short", VersionReplyCmd},
    {"version-preface", "HEX|off", VersionPreface},
    {"inquiry-results", "N", InquiryResults},
    {"time-scale", "F", TimeScale},
    {"vendor-status", "OPCODE STATUS|off", VendorStatus},
    {"stats", "", StatsCmd},
    {"commands", "", CommandsCmd},
    {"clear-commands", "", ClearCommands},
    {"connections", "", ConnectionsCmd},
    {"line", "", Line},
    {"help", "", Help},
    {"quit", "", Quit},
};

const Row* Find(const std::string& name) {
    for (const Row& row : kCommands) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

std::string Usage(const Args& a) {
    const Row* row = Find(a[0]);
    return row->args[0] ? std::string(row->name) + " " + row->args : std::string(row->name);
}

#undef NEED_ARGS
#undef NUMBER_ARG

}  // namespace

std::string ControlHelp() {
    std::string out;
    for (const Row& row : kCommands) {
        if (!out.empty()) out += "; ";
        out += row.name;
        if (row.args[0]) out += std::string(" ") + row.args;
    }
    return out;
}

std::string ExecuteControlCommand(const ControlTargets& targets, const std::string& line) {
    std::istringstream words(line);
    Args args;
    for (std::string w; words >> w;) args.push_back(w);
    if (args.empty()) return Error("empty command");
    const Row* row = Find(args[0]);
    if (!row) return Error("unknown command '" + args[0] + "' (try help)");
    return row->handler(targets, args);
}

}  // namespace sim
