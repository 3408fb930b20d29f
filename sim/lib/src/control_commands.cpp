// The control language: one table row per command, each a small handler
// that turns its words into Controller calls and answers one line.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/control.h"
#include "sim/pty_link.h"

namespace sim {
namespace {

using Args = std::vector<std::string>;
using Handler = std::string (*)(const ControlTargets&, const Args&);

// Turns one line of text into a call on the controller or the serial link and returns one line
// that starts with "ok" or "error". ExecuteControlCommand splits the line into words, finds the
// row in kCommands, checks the word count against that row and only then runs the handler.
// Handlers rely on that check when they index their words. Settings that last go through
// Controller::Update, while one-off faults have calls of their own. The same table feeds the usage
// messages and the help text.
std::string Ok(const std::string& detail = {}) { return detail.empty() ? "ok" : "ok " + detail; }
std::string Error(const std::string& detail) { return "error " + detail; }

// Base 0 lets strtoul take decimal, 0x hex and leading-0 octal, so "16", "0x10" and "020" are all
// 16. Signs are refused first because strtoul accepts "-1" and wraps it to a huge value. Trailing
// characters, overflow (through errno) and values above max fail too, and then *out is left
// untouched.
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

// Argument i as a number at most max, or fallback when it is not given.
bool NumberArg(const Args& a, size_t i, unsigned long max, unsigned long fallback, unsigned long* out) {
    // The words include the command's name, so for a bare "garbage" the size is 1, index 1 is
    // absent and the fallback applies.
    if (a.size() <= i) {
        *out = fallback;
        return true;
    }
    return Number(a[i], max, out);
}

// Word i must exist. That holds after a failed NumberArg, which can fail only on a word that was
// given.
std::string BadNumber(const Args& a, size_t i) { return Error("bad number '" + a[i] + "'"); }

// Declared ahead because the handlers need it, while its body needs the table, which in turn names
// the handlers.
std::string Usage(const Args& a);

// Reading a[1] unchecked relies on the row's minimum of 2 words; lowering that minimum would index
// past the end. The same goes for the other handlers that do so.
std::string ResetLine(const ControlTargets& t, const Args& a) {
    bool high;
    if (!OnOff(a[1], &high)) return Error("usage: " + Usage(a));
    t.controller.SetResetLine(high);
    return Ok(std::string("reset-line ") + (high ? "1" : "0"));
}

std::string Garbage(const ControlTargets& t, const Args& a) {
    unsigned long byte;
    if (!NumberArg(a, 1, 0xFF, 0xFF, &byte)) return BadNumber(a, 1);
    // The cast loses nothing, since NumberArg has already limited the value to 0xFF.
    t.controller.InjectGarbage(static_cast<uint8_t>(byte));
    return Ok();
}

std::string Oversize(const ControlTargets& t, const Args& a) {
    unsigned long length;
    if (!NumberArg(a, 1, 255, 255, &length)) return BadNumber(a, 1);
    t.controller.InjectOversizeEvent(static_cast<uint8_t>(length));
    return Ok();
}

std::string Silence(const ControlTargets& t, const Args& a) {
    bool on;
    if (!OnOff(a[1], &on)) return Error("usage: " + Usage(a));
    // The change is captured by value and applied by Update while it holds the controller's mutex,
    // so the lambda must not call the controller itself.
    t.controller.Update([on](Config& c) { c.silent = on; });
    return Ok();
}

std::string WakeAnswer(const ControlTargets& t, const Args& a) {
    bool on;
    if (!OnOff(a[1], &on)) return Error("usage: " + Usage(a));
    t.controller.Update([on](Config& c) { c.answerWakeUp = on; });
    return Ok();
}

std::string Delay(const ControlTargets& t, const Args& a) {
    unsigned long ms;
    // The limit of 3600000 ms is one hour. The fallback of 0 is not reached through the table,
    // whose row demands the word.
    if (!NumberArg(a, 1, 3600000, 0, &ms)) return BadNumber(a, 1);
    t.controller.DelayNextAnswer(std::chrono::milliseconds(ms));
    return Ok();
}

std::string Truncate(const ControlTargets& t, const Args&) {
    t.controller.TruncateNext();
    return Ok();
}

std::string Split(const ControlTargets& t, const Args& a) {
    unsigned long gap;
    if (!NumberArg(a, 1, 10000000, 200, &gap)) return BadNumber(a, 1);
    // An empty list of cuts leaves the choice of where to cut to the controller; only the gap is
    // set here, 200 microseconds unless given.
    t.controller.SplitNext({}, std::chrono::microseconds(gap));
    return Ok();
}

std::string SplitAt(const ControlTargets& t, const Args& a) {
    unsigned long offset;
    if (!NumberArg(a, 1, 65540, 0, &offset)) return BadNumber(a, 1);
    unsigned long gap;
    if (!NumberArg(a, 2, 10000000, 200, &gap)) return BadNumber(a, 2);
    // One cut is passed, at the given offset: "split-at 3 500" hands over the list {3} and a gap
    // of 500 microseconds.
    t.controller.SplitNext({offset}, std::chrono::microseconds(gap));
    return Ok();
}

std::string Raw(const ControlTargets& t, const Args& a) {
    if (a.size() < 2) return Error("usage: " + Usage(a));
    std::string hex;
    // Joining the words before parsing lets the packet be typed with spaces: "raw 01 03" is parsed
    // as "0103".
    for (size_t i = 1; i < a.size(); ++i) hex += a[i];
    Bytes bytes;
    if (!ParseHex(hex, &bytes) || bytes.empty()) return Error("bad hex");
    t.controller.InjectRaw(bytes);
    return Ok();
}

std::string SleepByte(const ControlTargets& t, const Args& a) {
    unsigned long byte;
    if (!NumberArg(a, 1, 0xFF, 0, &byte)) return BadNumber(a, 1);
    t.controller.InjectSleepByte(static_cast<uint8_t>(byte));
    return Ok();
}

std::string SleepNow(const ControlTargets& t, const Args&) {
    // RequestSleep returns whether the controller offered sleep, so a refusal becomes an error
    // answer instead of passing silently.
    if (!t.controller.RequestSleep()) return Error("not awake");
    return Ok();
}

std::string IdleSleep(const ControlTargets& t, const Args& a) {
    unsigned long ms = 0;
    // "off" skips the parsing and leaves ms at 0, so "idle-sleep off" and "idle-sleep 0" store the
    // same value.
    if (a[1] != "off" && !Number(a[1], 3600000, &ms)) return Error("bad number '" + a[1] + "'");
    t.controller.Update([ms](Config& c) { c.idleSleep = std::chrono::milliseconds(ms); });
    return Ok();
}

// Takes an optional trailing handle whose position depends on the mode: word 2 for echo and sink,
// word 4 for source, after size and rate. Everything is parsed into a local first, so a bad word
// leaves the configuration unchanged.
std::string Acl(const ControlTargets& t, const Args& a) {
    AclSettings settings;
    if (a.size() < 2 || !ParseAclMode(a[1], &settings.mode)) return Error("usage: " + Usage(a));
    size_t next = 2;
    if (settings.mode == AclMode::kSource) {
        unsigned long size;
        char* end = nullptr;
        if (a.size() < 4 || !Number(a[2], 65535, &size)) return Error("usage: " + Usage(a));
        double rate = std::strtod(a[3].c_str(), &end);
        // Written as !(rate >= 0) rather than rate < 0 so that "nan", which strtod accepts, is
        // refused as well.
        if (*end != '\0' || !(rate >= 0)) return Error("bad rate '" + a[3] + "'");
        settings.size = static_cast<uint16_t>(size);
        settings.rate = rate;
        next = 4;
    }
    // The table's limit of 5 words suits only the source form; this catches extra words after echo
    // or sink, such as "acl echo 1 2", where next is 2 and the size is 4.
    if (a.size() > next + 1) return Error("usage: " + Usage(a));
    unsigned long handle = 0;
    // In "acl source 100 50 1" next is 4 and the size is 5, so the last word is the handle.
    // Without it the size is 4 and the general setting changes.
    bool perHandle = a.size() == next + 1;
    if (perHandle && !Number(a[next], 0x0EFF, &handle)) return Error("bad handle '" + a[next] + "'");
    t.controller.Update([&](Config& c) {
        if (perHandle) {
            // An entry for one handle is stored beside the general setting, and a later command
            // without a handle does not remove it.
            c.aclPerHandle[static_cast<uint16_t>(handle)] = settings;
        } else {
            c.acl = settings;
        }
    });
    return Ok();
}

std::string Address(const ControlTargets& t, const Args& a) {
    BdAddr addr;
    if (!ParseAddress(a[1], &addr)) return Error("bad address '" + a[1] + "'");
    t.controller.Update([addr](Config& c) { c.address = addr; });
    return Ok();
}

std::string LmpSubversion(const ControlTargets& t, const Args& a) {
    unsigned long v;
    if (!NumberArg(a, 1, 0xFFFF, 0, &v)) return BadNumber(a, 1);
    t.controller.Update([v](Config& c) { c.lmpSubversion = static_cast<uint16_t>(v); });
    return Ok();
}

std::string Manufacturer(const ControlTargets& t, const Args& a) {
    unsigned long v;
    if (!NumberArg(a, 1, 0xFFFF, 0, &v)) return BadNumber(a, 1);
    t.controller.Update([v](Config& c) { c.manufacturer = static_cast<uint16_t>(v); });
    return Ok();
}

std::string VersionReplyCmd(const ControlTargets& t, const Args& a) {
    // Both words are checked here because the next line would take anything other than "short" as
    // normal.
    if (a[1] != "normal" && a[1] != "short") return Error("usage: " + Usage(a));
    VersionReply reply = a[1] == "short" ? VersionReply::kShort : VersionReply::kNormal;
    t.controller.Update([reply](Config& c) { c.versionReply = reply; });
    return Ok();
}

std::string VersionPreface(const ControlTargets& t, const Args& a) {
    if (a.size() < 2) return Error("usage: " + Usage(a));
    Bytes packet;
    // "off" keeps the packet empty, and that empty packet is what clears the setting. Hex that
    // yields no bytes is therefore refused, so it can't clear the setting by accident.
    if (!(a.size() == 2 && a[1] == "off")) {
        std::string hex;
        for (size_t i = 1; i < a.size(); ++i) hex += a[i];
        if (!ParseHex(hex, &packet) || packet.empty()) return Error("bad hex");
    }
    t.controller.Update([&packet](Config& c) { c.versionPreface = packet; });
    return Ok();
}

std::string InquiryResults(const ControlTargets& t, const Args& a) {
    unsigned long n;
    if (!NumberArg(a, 1, 255, 0, &n)) return BadNumber(a, 1);
    t.controller.Update([n](Config& c) { c.inquiryResults = static_cast<int>(n); });
    return Ok();
}

std::string TimeScale(const ControlTargets& t, const Args& a) {
    char* end = nullptr;
    double f = std::strtod(a[1].c_str(), &end);
    // The negated comparison also refuses "nan"; 0 is accepted as a factor.
    if (*end != '\0' || !(f >= 0)) return Error("bad factor '" + a[1] + "'");
    t.controller.Update([f](Config& c) { c.timeScale = f; });
    return Ok();
}

std::string VendorStatus(const ControlTargets& t, const Args& a) {
    unsigned long opcode;
    if (!NumberArg(a, 1, 0xFFFF, 0, &opcode)) return BadNumber(a, 1);
    // "off" removes the override, whereas a status of 0 is stored as an override like any other
    // value.
    if (a[2] == "off") {
        t.controller.ClearCommandStatus(static_cast<uint16_t>(opcode));
        return Ok();
    }
    unsigned long status;
    if (!NumberArg(a, 2, 0xFF, 0, &status)) return BadNumber(a, 2);
    t.controller.SetCommandStatus(static_cast<uint16_t>(opcode), static_cast<uint8_t>(status));
    return Ok();
}

std::string StatsCmd(const ControlTargets& t, const Args&) {
    // The text after "ok" is what ControlClient::Stats splits into key=value words.
    return Ok(t.controller.GetStats().ToKeyValue());
}

std::string CommandsCmd(const ControlTargets& t, const Args&) {
    auto commands = t.controller.Commands();
    std::string out = std::to_string(commands.size());
    // Without a separator each packet is a single word, so the answer can be split on spaces: one
    // recorded packet 01 01 10 00 gives "ok 1 01011000".
    for (const Bytes& c : commands) out += " " + ToHex(c);
    return Ok(out);
}

std::string ClearCommands(const ControlTargets& t, const Args&) {
    t.controller.ClearCommands();
    return Ok();
}

std::string ConnectionsCmd(const ControlTargets& t, const Args&) {
    auto connections = t.controller.Connections();
    std::ostringstream out;
    // The count goes out before std::hex, which stays in force on the stream, so it is decimal
    // while the handles are hex: handle 11 prints as 0xb.
    out << connections.size();
    for (const Connection& c : connections) {
        out << " 0x" << std::hex << c.handle << "=" << FormatAddress(c.peer);
    }
    return Ok(out.str());
}

std::string Line(const ControlTargets& t, const Args&) {
    // The link is optional in the targets, and a controller run without one has no line settings
    // to report.
    if (!t.link) return Error("no line");
    return Ok(t.link->LineSettings().ToString() + " paced_rate_changes=" +
              std::to_string(t.link->PacedRateChanges()));
}

std::string Help(const ControlTargets&, const Args&) {
    return Ok(ControlHelp());
}

std::string Quit(const ControlTargets& t, const Args&) {
    if (!t.onQuit) return Error("quit not available");
    // Runs on the thread that executes the command, before the answer is returned. Under
    // ControlServer that is the server's own thread, so the callback must not destroy the server:
    // its destructor would join the thread it runs on.
    t.onQuit();
    return Ok("quit");
}

// One command: its name, the argument text shown to the user, the accepted word counts and the
// handler.
struct Row {
    const char* name;
    const char* args;
    // Both limits are inclusive, so a command with one required argument has 2 and 2. SIZE_MAX
    // means no upper limit, as hex may be typed in many words.
    size_t minWords, maxWords;  // the command's name included
    Handler handler;
};

// The word counts guard the handlers' indexing, so a handler that starts reading another word
// needs its row changed too. The args text is only shown, not parsed, and must be kept in step by
// hand.
const Row kCommands[] = {
    {"reset-line", "0|1", 2, 2, ResetLine},
    {"garbage", "[BYTE]", 1, 2, Garbage},
    {"oversize", "[LEN]", 1, 2, Oversize},
    {"silence", "on|off", 2, 2, Silence},
    {"delay", "MS", 2, 2, Delay},
    {"truncate", "", 1, 1, Truncate},
    {"split", "[GAP_US]", 1, 2, Split},
    {"split-at", "OFFSET [GAP_US]", 2, 3, SplitAt},
    {"raw", "HEX", 2, SIZE_MAX, Raw},
    {"sleep-byte", "BYTE", 2, 2, SleepByte},
    {"sleep-now", "", 1, 1, SleepNow},
    {"idle-sleep", "MS|off", 2, 2, IdleSleep},
    {"wake-answer", "on|off", 2, 2, WakeAnswer},
    {"acl", "echo|sink [HANDLE] | source SIZE RATE [HANDLE]", 2, 5, Acl},
    {"address", "XX:XX:XX:XX:XX:XX", 2, 2, Address},
    {"lmp-subversion", "N", 2, 2, LmpSubversion},
    {"manufacturer", "N", 2, 2, Manufacturer},
    {"version-reply", "normal|short", 2, 2, VersionReplyCmd},
    {"version-preface", "HEX|off", 2, SIZE_MAX, VersionPreface},
    {"inquiry-results", "N", 2, 2, InquiryResults},
    {"time-scale", "F", 2, 2, TimeScale},
    {"vendor-status", "OPCODE STATUS|off", 3, 3, VendorStatus},
    {"stats", "", 1, 1, StatsCmd},
    {"commands", "", 1, 1, CommandsCmd},
    {"clear-commands", "", 1, 1, ClearCommands},
    {"connections", "", 1, 1, ConnectionsCmd},
    {"line", "", 1, 1, Line},
    {"help", "", 1, 1, Help},
    {"quit", "", 1, 1, Quit},
};

const Row* Find(const std::string& name) {
    for (const Row& row : kCommands) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// The first word must name a row, as the result of Find is used without a null check.
// ExecuteControlCommand ensures this by looking the command up before anything asks for its usage.
std::string Usage(const Args& a) {
    const Row* row = Find(a[0]);
    return row->args[0] ? std::string(row->name) + " " + row->args : std::string(row->name);
}

}  // namespace

std::string ControlHelp() {
    std::string out;
    for (const Row& row : kCommands) {
        // Rows are joined with semicolons instead of newlines because an answer on the control
        // channel ends at the first newline.
        if (!out.empty()) out += "; ";
        out += row.name;
        if (row.args[0]) out += std::string(" ") + row.args;
    }
    return out;
}

// Splitting on whitespace means words are never empty and there is no quoting. An unknown name is
// answered before the word count is checked, because the limits come from the row.
std::string ExecuteControlCommand(const ControlTargets& targets, const std::string& line) {
    std::istringstream words(line);
    Args args;
    for (std::string w; words >> w;) args.push_back(w);
    if (args.empty()) return Error("empty command");
    const Row* row = Find(args[0]);
    if (!row) return Error("unknown command '" + args[0] + "' (try help)");
    if (args.size() < row->minWords || args.size() > row->maxWords) return Error("usage: " + Usage(args));
    return row->handler(targets, args);
}

}  // namespace sim
