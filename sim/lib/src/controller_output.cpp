// What the controller sends: two queues (sleep-protocol bytes that are never
// held back, and everything else, which goes out only while awake), the
// one-shot output faults, paced pieces, and the timers.
#include <algorithm>

#include "controller_state.h"

namespace sim {
namespace {

// Cut a packet into pieces at the given offsets (every byte when none).
std::vector<Bytes> Cut(const Bytes& packet, std::vector<size_t> cuts) {
    if (cuts.empty()) {
        for (size_t i = 1; i < packet.size(); ++i) cuts.push_back(i);
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<Bytes> pieces;
    size_t from = 0;
    for (size_t cut : cuts) {
        if (cut <= from || cut >= packet.size()) continue;
        pieces.emplace_back(packet.begin() + static_cast<long>(from), packet.begin() + static_cast<long>(cut));
        from = cut;
    }
    pieces.emplace_back(packet.begin() + static_cast<long>(from), packet.end());
    return pieces;
}

}  // namespace

void Controller::State::Send(Bytes packet) {
    if (!lineHigh || packet.empty()) return;
    uint8_t type = packet[0];
    size_t aclPayload = (type == kH4Acl && packet.size() >= 5) ? packet.size() - 5 : 0;
    if (truncateNext) {
        truncateNext = false;
        if (const H4Layout* layout = FindH4Layout(type)) {
            packet.resize(std::min(packet.size(), size_t{1} + layout->headerLength));
        }
    }
    if (splitNext) {
        Split split = std::move(*splitNext);
        splitNext.reset();
        std::vector<Bytes> pieces = Cut(packet, std::move(split.cuts));
        for (size_t i = 0; i < pieces.size(); ++i) {
            bool first = i == 0;
            queue.push_back(Outgoing{std::move(pieces[i]), first ? std::chrono::microseconds{0} : split.gap,
                                     first ? type : uint8_t{0}, first ? aclPayload : 0, !first});
        }
    } else {
        queue.push_back(Outgoing{std::move(packet), std::chrono::microseconds{0}, type, aclPayload, false});
    }
    StartWakeIfNeeded();
    Notify();
}

void Controller::State::SendRaw(Bytes bytes) {
    if (!lineHigh || bytes.empty()) return;
    queue.push_back(Outgoing{std::move(bytes), std::chrono::microseconds{0}, 0, 0, false});
    StartWakeIfNeeded();
    Notify();
}

void Controller::State::SendUrgent(uint8_t byte) {
    if (!lineHigh) return;
    urgent.push_back(byte);
    Notify();
}

std::optional<Bytes> Controller::State::TakeOutput() {
    if (!lineHigh) return std::nullopt;
    Clock::time_point now = Now();
    RunTimers(now);
    if (auto idle = IdleDeadline(); idle && *idle <= now) OfferSleep();
    PumpSources(now);

    // A packet begun is finished first: a sleep byte inside it would be
    // taken as its data. Only a packet's start waits for the awake state.
    Bytes out;
    const bool midPacket = MidPacket();
    if (!urgent.empty() && !midPacket) {
        out.push_back(urgent.front());
        urgent.pop_front();
    } else {
        if (queue.empty() || (!midPacket && sleep != SleepState::kAwake)) return std::nullopt;
        if (now < lastRelease + queue.front().gapBefore) return std::nullopt;
        Outgoing chunk = std::move(queue.front());
        queue.pop_front();
        if (chunk.countAs == kH4Acl) {
            ++stats.aclOut;
            stats.aclBytesOut += chunk.aclPayload;
        } else if (chunk.countAs == kH4Event) {
            ++stats.eventsOut;
        }
        out = std::move(chunk.bytes);
        StartWakeIfNeeded();  // a packet held behind the one just finished
    }
    stats.bytesOut += out.size();
    lastRelease = lastActivity = now;
    if (observer) observer(Direction::kOut, out);
    return out;
}

std::optional<Clock::time_point> Controller::State::NextDeadline() {
    if (!lineHigh) return std::nullopt;
    std::optional<Clock::time_point> best;
    auto consider = [&best](Clock::time_point t) {
        if (!best || t < *best) best = t;
    };
    const bool midPacket = MidPacket();
    if (!urgent.empty() && !midPacket) consider(Now());
    if (!queue.empty() && (midPacket || sleep == SleepState::kAwake)) {
        consider(lastRelease + queue.front().gapBefore);
    }
    if (!timers.empty()) consider(timers.begin()->first);
    if (auto t = IdleDeadline()) consider(*t);
    if (auto t = SourceDeadline()) consider(*t);
    return best;
}

void Controller::State::Schedule(Clock::time_point due, TimerKind kind, std::function<void(State&)> action) {
    timers.emplace(due, Timer{kind, std::move(action)});
    Notify();
}

void Controller::State::CancelTimers(TimerKind kind) {
    for (auto it = timers.begin(); it != timers.end();) {
        it = it->second.kind == kind ? timers.erase(it) : std::next(it);
    }
}

void Controller::State::RunTimers(Clock::time_point now) {
    while (!timers.empty() && timers.begin()->first <= now) {
        auto node = timers.extract(timers.begin());
        node.mapped().action(*this);  // may schedule more; they run in turn if due
    }
}

}  // namespace sim
