// ACL data: every packet from the host is counted and completed (Number of
// Completed Packets); in echo mode its payload goes back on the same
// handle. Sources send packets of their own, either at a rate or, with rate
// 0, whenever the line has taken everything queued (as fast as it goes).
#include <algorithm>

#include "controller_state.h"

namespace sim {
namespace {

using State = Controller::State;

// A rate-limited source stops adding while this much waits to go out, so a
// blocked line does not pile up memory.
constexpr size_t kSourceBacklog = 64;

std::vector<std::pair<uint16_t, AclSettings>> Sources(const State& s) {
    std::vector<std::pair<uint16_t, AclSettings>> out;
    for (const auto& [handle, settings] : s.config.aclPerHandle) {
        if (settings.mode == AclMode::kSource) out.emplace_back(handle, settings);
    }
    if (s.config.acl.mode == AclMode::kSource) {
        for (const auto& entry : s.connections) {
            if (!s.config.aclPerHandle.count(entry.first)) out.emplace_back(entry.first, s.config.acl);
        }
    }
    return out;
}

Bytes SourcePayload(uint32_t sequence, uint16_t size) {
    Bytes payload(size);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = i < 4 ? static_cast<uint8_t>(sequence >> (8 * i)) : static_cast<uint8_t>(sequence + i);
    }
    return payload;
}

Clock::duration Period(double rate) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

}  // namespace

const char* ToString(AclMode mode) {
    switch (mode) {
    case AclMode::kSink: return "sink";
    case AclMode::kEcho: return "echo";
    case AclMode::kSource: return "source";
    }
    return "?";
}

bool ParseAclMode(const std::string& text, AclMode* out) {
    for (AclMode mode : {AclMode::kSink, AclMode::kEcho, AclMode::kSource}) {
        if (text == ToString(mode)) {
            *out = mode;
            return true;
        }
    }
    return false;
}

const AclSettings& Controller::State::AclFor(uint16_t handle) const {
    auto it = config.aclPerHandle.find(handle);
    return it == config.aclPerHandle.end() ? config.acl : it->second;
}

void Controller::State::HandleAcl(const Bytes& packet) {
    uint16_t handleAndFlags = Le16(&packet[1]);
    uint16_t handle = handleAndFlags & 0x0FFF;
    uint8_t boundary = (handleAndFlags >> 12) & 0x3;
    ++stats.aclIn;
    stats.aclBytesIn += packet.size() - 5;
    if (config.silent) return;
    Send(MakeNumberOfCompletedPackets(handle, 1));
    if (AclFor(handle).mode == AclMode::kEcho) {
        // A continuing fragment stays one; any start goes back as an
        // automatically flushable start, the only kind a controller sends.
        Send(MakeAcl(handle, boundary == 0x1 ? 0x1 : 0x2, Bytes(packet.begin() + 5, packet.end())));
    }
}

void Controller::State::PumpSources(Clock::time_point now) {
    if (config.silent || !lineHigh) return;
    auto sources = Sources(*this);
    for (auto it = sourceNext.begin(); it != sourceNext.end();) {
        bool live = std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.first == it->first && s.second.rate > 0; });
        it = live ? std::next(it) : sourceNext.erase(it);
    }
    std::vector<std::pair<uint16_t, AclSettings>> unlimited;
    for (const auto& [handle, settings] : sources) {
        if (settings.rate <= 0) {
            unlimited.emplace_back(handle, settings);
            continue;
        }
        Clock::time_point& next = sourceNext.try_emplace(handle, now).first->second;
        if (next < now - std::chrono::seconds(1)) next = now;  // no burst after a stall
        while (next <= now && queue.size() < kSourceBacklog) {
            Send(MakeAcl(handle, 0x2, SourcePayload(sourceSequence++, settings.size)));
            next += Period(settings.rate);
        }
    }
    if (!unlimited.empty() && queue.empty() &&
        (sleep == SleepState::kAwake || sleep == SleepState::kAsleep)) {
        const auto& [handle, settings] = unlimited[sourceTurn++ % unlimited.size()];
        Send(MakeAcl(handle, 0x2, SourcePayload(sourceSequence++, settings.size)));
    }
}

bool Controller::State::UnlimitedSourceReady() const {
    if (config.silent || !lineHigh || !queue.empty()) return false;
    if (sleep != SleepState::kAwake && sleep != SleepState::kAsleep) return false;
    auto sources = Sources(*this);
    return std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.second.rate <= 0; });
}

std::optional<Clock::time_point> Controller::State::SourceDeadline() const {
    if (config.silent || !lineHigh) return std::nullopt;
    if (UnlimitedSourceReady()) return Now();
    if (queue.size() >= kSourceBacklog) return std::nullopt;
    std::optional<Clock::time_point> best;
    for (const auto& [handle, settings] : Sources(*this)) {
        if (settings.rate <= 0) continue;
        auto it = sourceNext.find(handle);
        Clock::time_point t = it == sourceNext.end() ? Now() : it->second;
        if (!best || t < *best) best = t;
    }
    return best;
}

}  // namespace sim
