// The controller's side of the one-byte sleep protocol.
//
//   Awake --idle / RequestSleep: send 0x30--> SleepPending
//   SleepPending --host 0x31--> Asleep
//   SleepPending --host packet--> Awake (the offer is withdrawn)
//   Asleep --host 0x32: send 0x33--> Awake
//   Asleep --something to send: send 0x32--> Waking
//   Waking --host 0x33--> Awake
//   Waking --host 0x32 (crossed wake-ups): send 0x33--> Awake
//
// The host's 0x31 after a withdrawn offer still puts the controller to
// sleep: the host believes it sleeps, and only agreement on that keeps the
// host from dropping the controller's next GoToSleepInd.
#include <algorithm>

#include "controller_state.h"

namespace sim {

const char* ToString(SleepState state) {
    switch (state) {
    case SleepState::kAwake: return "awake";
    case SleepState::kSleepPending: return "sleep-pending";
    case SleepState::kAsleep: return "asleep";
    case SleepState::kWaking: return "waking";
    }
    return "?";
}

void Controller::State::HandleSleepByte(uint8_t byte) {
    switch (byte) {
    case kGoToSleepAck:
        if (sleep == SleepState::kSleepPending || sleep == SleepState::kAwake) {
            if (sleep == SleepState::kSleepPending) {
                ++stats.sleepAckReceived;
            } else {
                ++stats.unexpectedSleepBytes;
            }
            sleep = SleepState::kAsleep;
            StartWakeIfNeeded();  // output held back while the offer stood
        } else {
            ++stats.unexpectedSleepBytes;
        }
        break;
    case kWakeUpInd:
        ++stats.wakeUpIndReceived;
        if (!config.answerWakeUp || config.silent) {
            ++stats.wakeUpsIgnored;
            break;
        }
        if (sleep == SleepState::kWaking) ++stats.crossedWakeUps;
        SendUrgent(kWakeUpAck);
        ++stats.wakeUpAckSent;
        sleep = SleepState::kAwake;
        break;
    case kWakeUpAck:
        if (sleep == SleepState::kWaking) {
            ++stats.wakeUpAckReceived;
            sleep = SleepState::kAwake;
        } else {
            ++stats.unexpectedSleepBytes;
        }
        break;
    default:  // GoToSleepInd: a host never offers to sleep
        ++stats.unexpectedSleepBytes;
        break;
    }
    Notify();
}

bool Controller::State::AcceptPacketInSleepState() {
    switch (sleep) {
    case SleepState::kAsleep:
        ++stats.packetsWhileAsleep;  // the host must wake the controller first
        return false;
    case SleepState::kSleepPending:
        ++stats.sleepAborted;
        sleep = SleepState::kAwake;
        Notify();
        return true;
    default:
        return true;
    }
}

bool Controller::State::OfferSleep() {
    if (!lineHigh || sleep != SleepState::kAwake) return false;
    SendUrgent(kGoToSleepInd);
    ++stats.sleepIndSent;
    sleep = SleepState::kSleepPending;
    return true;
}

// Only a packet yet to begin needs the host awake; the rest of one already
// under way goes out regardless.
void Controller::State::StartWakeIfNeeded() {
    if (sleep != SleepState::kAsleep) return;
    if (std::none_of(queue.begin(), queue.end(), [](const Outgoing& o) { return !o.continuation; })) return;
    SendUrgent(kWakeUpInd);
    ++stats.wakeUpIndSent;
    sleep = SleepState::kWaking;
}

std::optional<Clock::time_point> Controller::State::IdleDeadline() const {
    if (config.idleSleep.count() <= 0 || config.silent || sleep != SleepState::kAwake) return std::nullopt;
    // Not while anything is on its way, either way.
    if (!urgent.empty() || !queue.empty() || parser.Pending() > 0) return std::nullopt;
    if (UnlimitedSourceReady()) return std::nullopt;
    return lastActivity + config.idleSleep;
}

}  // namespace sim
