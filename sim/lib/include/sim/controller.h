// The simulated Bluetooth controller: a core that takes the host's bytes
// and hands out what the controller sends, with no I/O of its own. Adapters
// (PtyLink, the control channel) move the bytes and the knobs.
//
// Threads: every public member may be called from any thread; one mutex
// guards the whole state. Hooks and observers run with that mutex held and
// must not call back into the Controller.
//
// Time: the controller reads the clock of its Config (steady_clock unless a
// test supplies one). Timed things (idle sleep, inquiry results, delayed
// answers, paced pieces, a rate-limited ACL source) become due at a
// deadline; whoever drives the output calls TakeOutput() when
// NextDeadline() has passed or the output listener has fired.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/h4.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using BdAddr = std::array<uint8_t, 6>;  // in display order, 00:1A:7D:DA:71:13

std::string FormatAddress(const BdAddr& addr);
bool ParseAddress(const std::string& text, BdAddr* out);

// The controller's side of the sleep protocol.
enum class SleepState {
    kAwake,         // sends at once
    kSleepPending,  // sent GoToSleepInd, waits for the host's GoToSleepAck
    kAsleep,        // sends nothing before it has woken the host's side
    kWaking,        // sent WakeUpInd, waits for the host's WakeUpAck
};
const char* ToString(SleepState state);

enum class AclMode {
    kSink,    // count and drop
    kEcho,    // send the payload back on the same handle
    kSource,  // send packets of its own at a rate
};
const char* ToString(AclMode mode);
bool ParseAclMode(const std::string& text, AclMode* out);

struct AclSettings {
    AclMode mode = AclMode::kSink;
    uint16_t size = 1021;  // source: payload bytes per packet
    double rate = 0;       // source: packets per second; 0 = as fast as the link takes them
};

enum class VersionReply {
    kNormal,  // 12 parameter bytes
    kShort,   // 11 parameter bytes: the LMP subversion's high byte is missing
};

struct Config {
    BdAddr address{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    // Read Local Version Information.
    uint8_t hciVersion = 0x04;
    uint16_t hciRevision = 0x0000;
    uint8_t lmpVersion = 0x04;
    uint16_t manufacturer = 0x000D;
    uint16_t lmpSubversion = 0x1B0F;  // names the script qzv48_6.6.15.bts
    VersionReply versionReply = VersionReply::kNormal;
    Bytes versionPreface;  // an H4 packet sent ahead of the version reply; empty: none
    // Read Buffer Size.
    uint16_t aclMtu = 1021;
    uint16_t aclBuffers = 8;
    uint8_t scoMtu = 64;
    uint16_t scoBuffers = 2;

    // Sleep protocol: idle time (no byte either way) after which the
    // controller offers to sleep; 0 = never.
    std::chrono::milliseconds idleSleep{0};
    bool answerWakeUp = true;  // false: a host's WakeUpInd gets no answer
    bool silent = false;       // true: nothing is answered or sent on its own

    // Inquiry and paging. Inquiry lasts Inquiry_Length * 1.28 s and a page
    // connectTime, both multiplied by timeScale.
    int inquiryResults = 3;
    double timeScale = 1.0;
    std::chrono::milliseconds connectTime{100};
    uint8_t connectStatus = 0x00;  // status of Connection Complete (e.g. 0x04 page timeout)

    // ACL data: the mode of every handle without its own entry. A source
    // entry in perHandle sends on that handle whether connected or not; the
    // global source sends on each open connection in turn.
    AclSettings acl;
    std::map<uint16_t, AclSettings> aclPerHandle;

    // Reset line level at construction (later: SetResetLine).
    bool resetLineHigh = true;

    // Clock; empty = steady_clock::now.
    std::function<Clock::time_point()> clock;
};

// Counters since construction (never cleared by a reset) and the state now.
struct Stats {
    uint64_t bytesIn = 0, bytesOut = 0;
    uint64_t commands = 0, unknownCommands = 0;
    uint64_t aclIn = 0, aclBytesIn = 0, scoIn = 0, eventsFromHost = 0;
    uint64_t aclOut = 0, aclBytesOut = 0, eventsOut = 0;
    uint64_t garbageBytes = 0;  // from the host, between packets
    uint64_t sleepIndSent = 0, sleepAckReceived = 0, sleepAborted = 0;
    uint64_t wakeUpIndReceived = 0, wakeUpAckSent = 0;
    uint64_t wakeUpIndSent = 0, wakeUpAckReceived = 0;
    uint64_t crossedWakeUps = 0, wakeUpsIgnored = 0;
    uint64_t packetsWhileAsleep = 0;    // protocol error: dropped
    uint64_t unexpectedSleepBytes = 0;  // a sleep byte that fits no state
    uint64_t lineResets = 0;            // low-to-high edges of the reset line
    uint64_t hciResets = 0;
    uint64_t bytesWhileHeld = 0;  // received while the reset line was low
    uint64_t inquiries = 0, connectionsCreated = 0, disconnections = 0;

    SleepState sleepState = SleepState::kAwake;
    bool resetLineHigh = true;
    uint64_t openConnections = 0;
    uint64_t recordedCommands = 0;

    // "key=value" pairs separated by spaces, snake_case keys.
    std::string ToKeyValue() const;
};

struct Connection {
    uint16_t handle;
    BdAddr peer;
};

// What a hook sees and may change for one command.
struct CommandContext {
    uint16_t opcode;
    const Bytes& packet;        // the whole H4 command, type byte first
    std::vector<Bytes> replies; // H4 packets sent in answer, in order
    bool handled = false;       // a before-hook sets it to skip the built-in answer
    std::chrono::milliseconds delay{0};  // pause before the replies go out
};
using CommandHook = std::function<void(CommandContext&)>;

enum class Direction { kIn, kOut };
// Every item parsed from the host (kIn) and every chunk handed out (kOut).
using FrameObserver = std::function<void(Direction, const Bytes&)>;

class Controller {
public:
    explicit Controller(Config config = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // --- the line ---
    // Bytes from the host, split anywhere.
    void Receive(const uint8_t* data, size_t size);
    void Receive(const Bytes& bytes) { Receive(bytes.data(), bytes.size()); }
    // The next chunk due now (a frame, a sleep byte, or one piece of a
    // split frame); nullopt when nothing is due.
    std::optional<Bytes> TakeOutput();
    // When something next becomes due; nullopt when nothing is scheduled.
    // Output that is due already gives a time not after now.
    std::optional<Clock::time_point> NextDeadline();
    // Called (mutex held, so it must only wake its owner) whenever output
    // may have become due or a deadline moved. One listener: one adapter
    // drives a controller's output.
    void SetOutputListener(std::function<void()> listener);

    // --- the reset line ---
    // Low: held, sends nothing, drops what it receives. Low to high: comes
    // up fresh (awake, no connections, nothing queued).
    void SetResetLine(bool high);

    // --- knobs ---
    Config GetConfig() const;
    void Update(const std::function<void(Config&)>& change);
    // Status of the answer to one opcode (Command Complete or Status);
    // vendor commands answer 0 unless set here.
    void SetCommandStatus(uint16_t opcode, uint8_t status);
    void ClearCommandStatus(uint16_t opcode);
    void SetHooks(CommandHook before, CommandHook after);
    void SetFrameObserver(FrameObserver observer);

    // --- sleep protocol actions ---
    // Offer to sleep now (GoToSleepInd), as the idle timer does.
    bool RequestSleep();
    // Send one byte ahead of everything else, without changing the state.
    void InjectSleepByte(uint8_t byte);

    // --- fault injection ---
    // Queued between packets; the line resets counted so far when they were
    // queued, none when the controller is held in reset and drops them.
    std::optional<uint64_t> InjectRaw(const Bytes& bytes);
    std::optional<uint64_t> InjectGarbage(uint8_t byte = 0xFF);  // one byte
    void InjectOversizeEvent(uint8_t paramLength = 255, uint8_t code = 0xFF);
    void InjectAcl(uint16_t handle, const Bytes& payload);
    void DelayNextAnswer(std::chrono::milliseconds delay);
    // The next packet sent stops after its header.
    void TruncateNext();
    // The next packet sent goes out in pieces cut at these offsets (empty:
    // one byte per piece), gap apart.
    void SplitNext(std::vector<size_t> cuts, std::chrono::microseconds gap);

    // --- observation ---
    Stats GetStats() const;
    SleepState GetSleepState() const;
    std::vector<Bytes> Commands() const;  // every command received, whole
    void ClearCommands();
    std::vector<Connection> Connections() const;
    // Waits until pred(stats) holds, re-checked on every change; false on
    // time-out.
    bool WaitUntil(const std::function<bool(const Stats&)>& pred,
                   std::chrono::milliseconds timeout) const;

    // Internal; defined inside the library.
    struct State;

private:
    std::unique_ptr<State> m_state;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
};

}  // namespace sim
