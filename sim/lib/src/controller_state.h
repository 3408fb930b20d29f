// The controller's state behind its mutex, and the routines of the core
// that work on it. Every member is touched only with Controller::m_mutex
// held.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/controller.h"

namespace sim {

enum class TimerKind { kAnswer, kInquiry, kConnect };

struct Controller::State {
    // One chunk that goes out in one write, gapBefore after the previous.
    struct Outgoing {
        Bytes bytes;
        std::chrono::microseconds gapBefore{0};
        uint8_t countAs = 0;  // type byte of the packet it starts, 0 for a later piece or raw bytes
        size_t aclPayload = 0;
        bool continuation = false;  // a later piece: nothing may come between it and the one before
    };
    struct Timer {
        TimerKind kind;
        std::function<void(State&)> action;
    };
    struct Split {
        std::vector<size_t> cuts;
        std::chrono::microseconds gap{0};
    };
    struct FollowUp {
        Clock::duration after;
        TimerKind kind;
        std::function<void(State&)> action;
    };

    explicit State(Config c);

    Clock::time_point Now() const { return config.clock ? config.clock() : Clock::now(); }
    void Notify() const {
        if (listener) listener();
    }

    // controller.cpp: input dispatch, reset line.
    void Receive(const uint8_t* data, size_t size);
    void HandleItem(H4Item&& item);
    void HandlePacket(const Bytes& packet);
    void SetResetLine(bool high);
    void FreshStart();
    Stats Snapshot() const;

    // controller_output.cpp: queues, timers, pacing.
    void Send(Bytes packet);   // a packet of the controller's own
    void SendRaw(Bytes bytes); // bytes between packets, unframed
    void SendUrgent(uint8_t byte);
    std::optional<Bytes> TakeOutput();
    std::optional<Clock::time_point> NextDeadline();
    bool MidPacket() const { return !queue.empty() && queue.front().continuation; }
    void Schedule(Clock::time_point due, TimerKind kind, std::function<void(State&)> action);
    void CancelTimers(TimerKind kind);
    void RunTimers(Clock::time_point now);

    // controller_sleep.cpp: the sleep protocol.
    void HandleSleepByte(uint8_t byte);
    bool AcceptPacketInSleepState();  // false: the packet is dropped
    bool OfferSleep();
    void StartWakeIfNeeded();
    std::optional<Clock::time_point> IdleDeadline() const;

    // controller_commands.cpp: the opcode table.
    void HandleCommand(const Bytes& packet);
    uint8_t StatusFor(uint16_t opcode, uint8_t normal) const;
    void FollowUpAfter(Clock::duration after, TimerKind kind, std::function<void(State&)> action);
    Clock::duration Scaled(Clock::duration d) const;

    // controller_data.cpp: ACL modes and the source.
    void HandleAcl(const Bytes& packet);
    const AclSettings& AclFor(uint16_t handle) const;
    void PumpSources(Clock::time_point now);
    std::optional<Clock::time_point> SourceDeadline() const;
    bool UnlimitedSourceReady() const;

    Config config;
    Stats stats;
    H4Parser parser;
    SleepState sleep = SleepState::kAwake;
    bool lineHigh = true;

    std::deque<uint8_t> urgent;   // sleep-protocol bytes; never held back
    std::deque<Outgoing> queue;   // everything else; goes out only while awake
    Clock::time_point lastRelease{};
    Clock::time_point lastActivity{};
    std::multimap<Clock::time_point, Timer> timers;  // equal times keep their order
    Clock::time_point answersNotBefore{};            // delayed answers are not overtaken

    std::map<uint16_t, uint8_t> statusOverride;
    std::vector<Bytes> commands;
    std::map<uint16_t, Connection> connections;
    uint16_t nextHandle = 1;
    bool inquiryActive = false;
    std::vector<FollowUp> followUps;  // filled by a command's handler

    // One-shot faults, armed by the API, spent by the next answer or packet.
    std::chrono::milliseconds nextDelay{0};
    bool truncateNext = false;
    std::optional<Split> splitNext;

    std::map<uint16_t, Clock::time_point> sourceNext;  // rate-limited sources
    size_t sourceTurn = 0;
    uint32_t sourceSequence = 0;

    CommandHook before, after;
    FrameObserver observer;
    std::function<void()> listener;
};

}  // namespace sim
