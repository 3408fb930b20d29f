// Commands: every command is recorded whole, passes the before-hook, its
// handler from the opcode table (or the vendor / unknown rule), the
// after-hook, and then its replies go out, delayed when asked.
#include <algorithm>
#include <cstring>

#include "controller_state.h"

namespace sim {
namespace {

using State = Controller::State;
using Handler = void (*)(State&, CommandContext&);

constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kUnknownCommand = 0x01;
constexpr uint8_t kUnknownConnection = 0x02;
constexpr uint8_t kCommandDisallowed = 0x0C;
constexpr uint8_t kInvalidParameters = 0x12;
constexpr uint8_t kTerminatedByLocalHost = 0x16;

// Both helpers count on the four header bytes being present: type, two opcode bytes and the
// length. The length is taken from the packet's real size, not from its length byte.
const uint8_t* Params(const CommandContext& ctx) { return ctx.packet.data() + 4; }
size_t ParamLength(const CommandContext& ctx) { return ctx.packet.size() - 4; }

// The status byte goes first, then the return parameters. An override changes only that byte, so
// an error status still carries the full parameters.
void Complete(State& s, CommandContext& ctx, uint8_t normal, const Bytes& rest = {}) {
    Bytes ret(1 + rest.size());
    ret[0] = s.StatusFor(ctx.opcode, normal);
    std::copy(rest.begin(), rest.end(), ret.begin() + 1);
    ctx.replies.push_back(MakeCommandComplete(ctx.opcode, ret));
}

// Command Status for a command that goes on in the background; true when
// it was accepted.
bool Accept(State& s, CommandContext& ctx, size_t minParams, uint8_t refusal = kSuccess) {
    // A short packet gets 0x12 before any override is looked up. Otherwise the override replaces
    // the refusal too, so an override of 0x00 lets a refused command through.
    uint8_t status = ParamLength(ctx) < minParams ? kInvalidParameters : s.StatusFor(ctx.opcode, refusal);
    ctx.replies.push_back(MakeCommandStatus(ctx.opcode, status));
    return status == kSuccess;
}

// BdAddr holds the address in display order and the wire wants it reversed: 00:1A:7D:00:00:01 goes
// out as 01 00 00 7D 1A 00. The way back reads six bytes, so callers check the length through
// Accept first.
Bytes WireAddress(const BdAddr& a) { return Bytes(a.rbegin(), a.rend()); }
BdAddr AddressFromWire(const uint8_t* p) { return BdAddr{p[5], p[4], p[3], p[2], p[1], p[0]}; }

void StatusOnly(State& s, CommandContext& ctx) { Complete(s, ctx, kSuccess); }

void NoAnswer(State&, CommandContext&) {}  // Host_Number_Of_Completed_Packets has no event

void Reset(State& s, CommandContext& ctx) {
    ++s.stats.hciResets;
    s.connections.clear();
    s.inquiryActive = false;
    // A timer left running would report results, or add a connection, after the reset. Answer
    // timers stay, so replies already delayed still go out.
    s.CancelTimers(TimerKind::kInquiry);
    s.CancelTimers(TimerKind::kConnect);
    s.sourceNext.clear();
    Complete(s, ctx, kSuccess);
}

void ReadLocalVersion(State& s, CommandContext& ctx) {
    const Config& c = s.config;
    // The preface joins the same reply list, so it leaves just ahead of the Command Complete and
    // shares its delay.
    if (!c.versionPreface.empty()) ctx.replies.push_back(c.versionPreface);
    Bytes ret{c.hciVersion};
    PutLe16(ret, c.hciRevision);
    ret.push_back(c.lmpVersion);
    PutLe16(ret, c.manufacturer);
    PutLe16(ret, c.lmpSubversion);
    // The full reply has eight bytes after the status; the short one loses the high byte of the
    // LMP subversion.
    if (c.versionReply == VersionReply::kShort) ret.pop_back();
    Complete(s, ctx, kSuccess, ret);
}

const Bytes kFeatures{0xFF, 0xFE, 0x8D, 0xFE, 0x9B, 0xF9, 0x00, 0x80};

void ReadLocalFeatures(State& s, CommandContext& ctx) { Complete(s, ctx, kSuccess, kFeatures); }

void ReadLocalExtendedFeatures(State& s, CommandContext& ctx) {
    // A missing page number is read as page 0. Page 1 answers with eight zero bytes; page 2 or
    // higher gets 0x12 but keeps the same reply length.
    uint8_t page = ParamLength(ctx) >= 1 ? Params(ctx)[0] : 0;
    Bytes ret{page, 0x01};
    Bytes bits = page == 0 ? kFeatures : Bytes(8, 0);
    ret.insert(ret.end(), bits.begin(), bits.end());
    Complete(s, ctx, page <= 1 ? kSuccess : kInvalidParameters, ret);
}

void ReadLocalCommands(State& s, CommandContext& ctx);

void ReadBufferSize(State& s, CommandContext& ctx) {
    Bytes ret;
    PutLe16(ret, s.config.aclMtu);
    ret.push_back(s.config.scoMtu);
    PutLe16(ret, s.config.aclBuffers);
    PutLe16(ret, s.config.scoBuffers);
    Complete(s, ctx, kSuccess, ret);
}

void ReadBdAddr(State& s, CommandContext& ctx) { Complete(s, ctx, kSuccess, WireAddress(s.config.address)); }

void ReadLocalName(State& s, CommandContext& ctx) {
    Bytes name(248, 0);
    const char kName[] = "qzv-sim";
    // The terminator is left out of the copy; the zero fill of the 248-byte field already ends the
    // name.
    std::memcpy(name.data(), kName, sizeof kName - 1);
    Complete(s, ctx, kSuccess, name);
}

// Writes the value low byte first: 0x5A020C with width 3 gives 0C 02 5A, the class InquiryResult
// also reports. As template arguments, value and width leave a plain function that fits Handler.
// Width must not exceed 4, the size of Value.
template <uint32_t Value, int Width>
void ReadFixed(State& s, CommandContext& ctx) {
    Bytes ret;
    for (int i = 0; i < Width; ++i) ret.push_back(static_cast<uint8_t>(Value >> (8 * i)));
    Complete(s, ctx, kSuccess, ret);
}

Bytes InquiryResult(int index) {
    BdAddr peer{0x00, 0x1A, 0x7D, 0x00, 0x00, static_cast<uint8_t>(index + 1)};
    Bytes params{0x01};  // one response
    Bytes addr = WireAddress(peer);
    params.insert(params.end(), addr.begin(), addr.end());
    params.insert(params.end(), {0x01, 0x00, 0x00});        // page scan R1, reserved
    params.insert(params.end(), {0x0C, 0x02, 0x5A});        // class of device: phone
    PutLe16(params, static_cast<uint16_t>(0x1234 + index)); // clock offset
    return MakeEvent(0x02, params);
}

void Inquiry(State& s, CommandContext& ctx) {
    // Five bytes are needed because the length is read at offset 3 and the response limit at
    // offset 4.
    if (!Accept(s, ctx, 5, s.inquiryActive ? kCommandDisallowed : kSuccess)) return;
    ++s.stats.inquiries;
    s.inquiryActive = true;
    const uint8_t length = Params(ctx)[3], limit = Params(ctx)[4];
    Clock::duration duration = s.Scaled(std::chrono::milliseconds(1280) * length);
    int found = std::max(0, s.config.inquiryResults);
    bool early = limit != 0 && found >= limit;  // Num_Responses reached ends the inquiry
    if (early) found = limit;
    for (int i = 0; i < found; ++i) {
        // Results are spread evenly with a gap left before the end. Length 8 at scale 1 lasts
        // 10.24 s, so three results come at 2.56, 5.12 and 7.68 s. With a limit of 2, they come at
        // about 3.41 and 6.83 s.
        s.FollowUpAfter(duration * (i + 1) / (found + 1), TimerKind::kInquiry,
                        [i](State& st) { st.Send(InquiryResult(i)); });
    }
    // An early end falls at the same time as the last result. It is queued after the results, and
    // timers with equal times keep their order, so the completion still comes last.
    Clock::duration end = early ? duration * found / (found + 1) : duration;
    s.FollowUpAfter(end, TimerKind::kInquiry, [](State& st) {
        st.inquiryActive = false;
        st.Send(MakeEvent(0x01, {kSuccess}));
    });
}

void InquiryCancel(State& s, CommandContext& ctx) {
    bool active = s.inquiryActive;
    s.inquiryActive = false;
    // This also drops the pending completion, so a cancelled inquiry sends no Inquiry Complete
    // event.
    s.CancelTimers(TimerKind::kInquiry);
    Complete(s, ctx, active ? kSuccess : kCommandDisallowed);
}

// Handles run from 1 to 0x0EFF and then wrap to 1, skipping those in use, so a released handle is
// not given out again at once. At least one must be free for the search to end.
uint16_t AllocateHandle(State& s) {
    while (s.connections.count(s.nextHandle)) s.nextHandle = s.nextHandle >= 0x0EFF ? 1 : s.nextHandle + 1;
    uint16_t handle = s.nextHandle;
    s.nextHandle = handle >= 0x0EFF ? 1 : handle + 1;
    return handle;
}

void CreateConnection(State& s, CommandContext& ctx) {
    if (!Accept(s, ctx, 13)) return;
    BdAddr peer = AddressFromWire(Params(ctx));
    // The status is read and the handle allocated when the timer fires, so a configuration change
    // made meanwhile counts. A failed attempt uses up no handle and reports handle 0.
    s.FollowUpAfter(s.Scaled(s.config.connectTime), TimerKind::kConnect, [peer](State& st) {
        uint8_t status = st.config.connectStatus;
        uint16_t handle = 0;
        if (status == kSuccess) {
            handle = AllocateHandle(st);
            st.connections[handle] = Connection{handle, peer};
            ++st.stats.connectionsCreated;
        }
        Bytes params{status};
        PutLe16(params, handle);
        Bytes addr = WireAddress(peer);
        params.insert(params.end(), addr.begin(), addr.end());
        params.insert(params.end(), {0x01, 0x00});  // ACL link, no encryption
        st.Send(MakeEvent(0x03, params));
    });
}

void Disconnect(State& s, CommandContext& ctx) {
    uint16_t handle = ParamLength(ctx) >= 2 ? (Le16(Params(ctx)) & 0x0FFF) : 0;
    bool known = s.connections.count(handle) > 0;
    if (!Accept(s, ctx, 3, known ? kSuccess : kUnknownConnection)) return;
    // The connection goes away at once, before its event is sent. The zero delay still puts the
    // event behind the Command Status, because follow-ups count from the answer.
    s.connections.erase(handle);
    s.sourceNext.erase(handle);
    ++s.stats.disconnections;
    s.FollowUpAfter(Clock::duration{0}, TimerKind::kConnect, [handle](State& st) {
        Bytes params{kSuccess};
        PutLe16(params, handle);
        params.push_back(kTerminatedByLocalHost);
        st.Send(MakeEvent(0x05, params));
    });
}

void RemoteNameRequest(State& s, CommandContext& ctx) {
    if (!Accept(s, ctx, 10)) return;
    BdAddr peer = AddressFromWire(Params(ctx));
    // The peer need not be connected; the name is made from its address. Sharing kConnect means a
    // Reset drops this answer too.
    s.FollowUpAfter(s.Scaled(s.config.connectTime), TimerKind::kConnect, [peer](State& st) {
        Bytes params{kSuccess};
        Bytes addr = WireAddress(peer);
        params.insert(params.end(), addr.begin(), addr.end());
        std::string name = "qzv-sim peer " + FormatAddress(peer);
        Bytes field(248, 0);
        std::copy(name.begin(), name.end(), field.begin());
        params.insert(params.end(), field.begin(), field.end());
        st.Send(MakeEvent(0x07, params));
    });
}

// Each command with its bit in Read Local Supported Commands (octet, bit;
// kUnclaimed for a command the mask has no bit for): the mask claims
// exactly the commands this table answers.
constexpr uint8_t kUnclaimed = 0xFF;

struct Entry {
    uint16_t opcode;
    Handler handler;
    uint8_t octet;
    uint8_t bit;
};

const Entry kTable[] = {
    {0x0401, Inquiry, 0, 0},
    {0x0402, InquiryCancel, 0, 1},
    {0x0405, CreateConnection, 0, 4},
    {0x0406, Disconnect, 0, 5},
    {0x0419, RemoteNameRequest, 2, 3},
    {0x080E, ReadFixed<0x0000, 2>, 5, 3},  // Read Default Link Policy Settings
    {0x080F, StatusOnly, 5, 4},  // Write Default Link Policy Settings
    {0x0C01, StatusOnly, 5, 6},  // Set Event Mask
    {0x0C03, Reset, 5, 7},
    {0x0C05, StatusOnly, 6, 0},  // Set Event Filter
    {0x0C09, ReadFixed<0x00, 1>, 6, 2},  // Read PIN Type: variable
    {0x0C0A, StatusOnly, 6, 3},  // Write PIN Type
    {0x0C0D, ReadFixed<0x00000000, 4>, 6, 5},  // Read Stored Link Key: none kept, room for none
    {0x0C11, ReadFixed<0x00, 1>, 6, 6},        // Write Stored Link Key: none written
    {0x0C12, ReadFixed<0x0000, 2>, 6, 7},      // Delete Stored Link Key: none deleted
    {0x0C13, StatusOnly, 7, 0},  // Write Local Name
    {0x0C14, ReadLocalName, 7, 1},
    {0x0C15, ReadFixed<0x1F40, 2>, 7, 2},  // Read Connection Accept Timeout: 5 s
    {0x0C16, StatusOnly, 7, 3},  // Write Connection Accept Timeout
    {0x0C17, ReadFixed<0x2000, 2>, 7, 4},  // Read Page Timeout
    {0x0C18, StatusOnly, 7, 5},  // Write Page Timeout
    {0x0C19, ReadFixed<0x00, 1>, 7, 6},    // Read Scan Enable
    {0x0C1A, StatusOnly, 7, 7},  // Write Scan Enable
    {0x0C1B, ReadFixed<0x00120800, 4>, 8, 0},  // Read Page Scan Activity: 1.28 s, 11.25 ms
    {0x0C1C, StatusOnly, 8, 1},  // Write Page Scan Activity
    {0x0C1D, ReadFixed<0x00121000, 4>, 8, 2},  // Read Inquiry Scan Activity: 2.56 s, 11.25 ms
    {0x0C1E, StatusOnly, 8, 3},  // Write Inquiry Scan Activity
    {0x0C1F, ReadFixed<0x00, 1>, 8, 4},    // Read Authentication Enable
    {0x0C20, StatusOnly, 8, 5},  // Write Authentication Enable
    {0x0C23, ReadFixed<0x5A020C, 3>, 9, 0},  // Read Class of Device
    {0x0C24, StatusOnly, 9, 1},  // Write Class of Device
    {0x0C25, ReadFixed<0x0060, 2>, 9, 2},  // Read Voice Setting
    {0x0C26, StatusOnly, 9, 3},  // Write Voice Setting
    {0x0C31, StatusOnly, 10, 5},  // Set Controller To Host Flow Control
    {0x0C33, StatusOnly, 10, 6},  // Host Buffer Size
    {0x0C35, NoAnswer, 10, 7},    // Host Number Of Completed Packets
    {0x0C38, ReadFixed<0x01, 1>, 11, 2},        // Read Number Of Supported IAC
    {0x0C39, ReadFixed<0x9E8B3301, 4>, 11, 3},  // Read Current IAC LAP: one, the GIAC
    {0x0C3A, StatusOnly, 11, 4},  // Write Current IAC LAP
    {0x0C42, ReadFixed<0x00, 1>, 12, 4},  // Read Inquiry Scan Type: standard
    {0x0C43, StatusOnly, 12, 5},  // Write Inquiry Scan Type
    {0x0C44, ReadFixed<0x00, 1>, 12, 6},  // Read Inquiry Mode: standard
    {0x0C45, StatusOnly, 12, 7},  // Write Inquiry Mode
    {0x0C46, ReadFixed<0x00, 1>, 13, 0},  // Read Page Scan Type: standard
    {0x0C47, StatusOnly, 13, 1},  // Write Page Scan Type
    {0x0C52, StatusOnly, 17, 1},  // Write Extended Inquiry Response
    {0x0C56, StatusOnly, 17, 6},  // Write Simple Pairing Mode
    {0x0C58, ReadFixed<0x04, 1>, 18, 0},  // Read Inquiry Response Transmit Power Level
    {0x0C63, StatusOnly, 22, 2},  // Set Event Mask Page 2
    {0x0C6D, StatusOnly, 24, 6},  // Write LE Host Supported
    {0x1001, ReadLocalVersion, 14, 3},
    {0x1002, ReadLocalCommands, kUnclaimed, 0},  // has no bit: always there
    {0x1003, ReadLocalFeatures, 14, 5},
    {0x1004, ReadLocalExtendedFeatures, 14, 6},
    {0x1005, ReadBufferSize, 14, 7},
    {0x1009, ReadBdAddr, 15, 1},
};

void ReadLocalCommands(State& s, CommandContext& ctx) {
    Bytes mask(64, 0);
    for (const Entry& e : kTable) {
        if (e.octet != kUnclaimed) mask[e.octet] |= static_cast<uint8_t>(1u << e.bit);
    }
    Complete(s, ctx, kSuccess, mask);
}

Handler FindHandler(uint16_t opcode) {
    for (const Entry& e : kTable) {
        if (e.opcode == opcode) return e.handler;
    }
    return nullptr;
}

// The top six bits are the opcode group; 0x3F covers 0xFC00 to 0xFFFF.
constexpr bool IsVendor(uint16_t opcode) { return (opcode >> 10) == 0x3F; }

}  // namespace

// An override wins over whatever status the handler chose, errors included, and also applies to
// vendor and unknown opcodes.
uint8_t Controller::State::StatusFor(uint16_t opcode, uint8_t normal) const {
    auto it = statusOverride.find(opcode);
    return it == statusOverride.end() ? normal : it->second;
}

// Only collects the action, as the answer's time is not known until the handler and both hooks
// have run. HandleCommand turns it into a timer.
void Controller::State::FollowUpAfter(Clock::duration after, TimerKind kind, std::function<void(State&)> action) {
    followUps.push_back(FollowUp{after, kind, std::move(action)});
}

Clock::duration Controller::State::Scaled(Clock::duration d) const {
    // Written as a negation so that NaN also gives zero, as do zero and negative scales.
    if (!(config.timeScale > 0)) return Clock::duration{0};
    return std::chrono::duration_cast<Clock::duration>(d * config.timeScale);
}

void Controller::State::HandleCommand(const Bytes& packet) {
    commands.push_back(packet);
    ++stats.commands;
    // The command is already recorded and counted. Leaving here keeps an armed nextDelay for a
    // later command.
    if (config.silent) return;
    CommandContext ctx{Le16(&packet[1]), packet};
    followUps.clear();
    // When this hook marks the command handled, no handler runs, but the after-hook does and the
    // replies in ctx are still sent.
    if (before) before(ctx);
    if (!ctx.handled) {
        if (Handler handler = FindHandler(ctx.opcode)) {
            handler(*this, ctx);
        } else if (IsVendor(ctx.opcode)) {
            Complete(*this, ctx, kSuccess);
        } else {
            ++stats.unknownCommands;
            Complete(*this, ctx, kUnknownCommand);
        }
    }
    if (after) after(ctx);

    Clock::time_point now = Now();
    // An answer never comes due before an earlier delayed one. If one is due at 100 ms, a command
    // at 10 ms without delay is also answered at 100 ms, behind it.
    Clock::time_point at = std::max(now + ctx.delay + nextDelay, answersNotBefore);
    // The armed delay is spent even when the command has no reply.
    nextDelay = std::chrono::milliseconds{0};
    if (at <= now) {
        for (Bytes& reply : ctx.replies) Send(std::move(reply));
    } else {
        answersNotBefore = at;
        Schedule(at, TimerKind::kAnswer, [replies = std::move(ctx.replies)](State& s) {
            for (const Bytes& reply : replies) s.Send(reply);
        });
    }
    // Times count from the answer, not from now: an answer delayed by 200 ms with a 50 ms
    // follow-up puts the event at 250 ms. Scheduling after the answer keeps a zero follow-up
    // behind it.
    for (FollowUp& f : followUps) Schedule(at + f.after, f.kind, std::move(f.action));
    followUps.clear();
}

}  // namespace sim
