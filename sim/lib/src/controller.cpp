// The controller's public face: each call takes the mutex, works on the
// state and wakes whoever waits for a change. Also the input dispatch and
// the reset line.
#include "controller_state.h"

namespace sim {

// Host bytes enter through Receive, are cut into items by the parser and dispatched by kind;
// output moves only when a caller collects it with TakeOutput. The public calls lock m_mutex and
// forward to State, whose own methods take no lock and rely on the caller's. The reset line gates
// both directions: while it is low, input is only counted and nothing is queued for sending.
// Observer, hooks, change and pred run with the mutex held, so they must not call back into the
// Controller.
Controller::State::State(Config c) : config(std::move(c)) {
    lineHigh = config.resetLineHigh;
    stats.resetLineHigh = lineHigh;
    lastActivity = lastRelease = Now();
}

void Controller::State::Receive(const uint8_t* data, size_t size) {
    if (!lineHigh) {
        stats.bytesWhileHeld += size;
        return;
    }
    stats.bytesIn += size;
    lastActivity = Now();
    parser.Feed(data, size, [this](H4Item&& item) { HandleItem(std::move(item)); });
}

void Controller::State::HandleItem(H4Item&& item) {
    // The observer sees garbage and packets the sleep state then refuses, because it runs before
    // either is sorted out.
    if (observer) observer(Direction::kIn, item.bytes);
    switch (item.kind) {
    case H4Item::kPacket:
        if (AcceptPacketInSleepState()) HandlePacket(item.bytes);
        break;
    case H4Item::kSleepByte:
        HandleSleepByte(item.bytes[0]);
        break;
    case H4Item::kGarbage:
        ++stats.garbageBytes;
        break;
    }
}

// Needs a whole, non-empty packet: HandleCommand takes the opcode from bytes 1 and 2 and
// parameters from byte 4, and HandleAcl subtracts five header bytes from the size.
void Controller::State::HandlePacket(const Bytes& packet) {
    switch (packet[0]) {
    case kH4Command:
        HandleCommand(packet);
        break;
    case kH4Acl:
        HandleAcl(packet);
        break;
    case kH4Sco:
        ++stats.scoIn;
        break;
    default:
        ++stats.eventsFromHost;  // a host sends no events; counted and dropped
        break;
    }
}

void Controller::State::SetResetLine(bool high) {
    // Repeating the present level must not wipe the state or count as a reset.
    if (high == lineHigh) return;
    lineHigh = high;
    stats.resetLineHigh = high;
    FreshStart();  // going low loses everything at once; going high starts from scratch
    // Counted on the rising edge only, so one low-high pulse adds 1 although FreshStart ran twice.
    if (high) ++stats.lineResets;
    Notify();
}

// Configuration, knobs armed by the test, the record of commands and the
// counters survive; what the chip itself holds does not.
void Controller::State::FreshStart() {
    parser.Reset();
    sleep = SleepState::kAwake;
    urgent.clear();
    queue.clear();
    // Delayed answers and follow-up events live here; left in place, they would surface after the
    // reset.
    timers.clear();
    connections.clear();
    nextHandle = 1;
    inquiryActive = false;
    sourceNext.clear();
    followUps.clear();
    // A delayed answer may have pushed answersNotBefore into the future, which would hold back the
    // first answers after the reset.
    lastActivity = lastRelease = answersNotBefore = Now();
}

Controller::Controller(Config config) : m_state(std::make_unique<State>(std::move(config))) {}

Controller::~Controller() = default;

void Controller::Receive(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state->Receive(data, size);
    }
    m_changed.notify_all();
}

std::optional<Bytes> Controller::TakeOutput() {
    std::optional<Bytes> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Time advances here too: due timers run, an idle link offers sleep and sources are pumped
        // before a chunk is chosen.
        out = m_state->TakeOutput();
    }
    if (out) m_changed.notify_all();
    return out;
}

std::optional<Clock::time_point> Controller::NextDeadline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->NextDeadline();
}

void Controller::SetOutputListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->listener = std::move(listener);
}

void Controller::SetResetLine(bool high) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state->SetResetLine(high);
    }
    m_changed.notify_all();
}

Config Controller::GetConfig() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->config;
}

void Controller::Update(const std::function<void(Config&)>& change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_state->config);
        m_state->Notify();  // idle time, sources or silence may have moved a deadline
    }
    m_changed.notify_all();
}

// Replaces the status until cleared. A command answered by Command Complete still takes effect:
// Reset with 0x0C drops its connections yet reports 0x0C. For one answered by Command Status, a
// non-zero value keeps it from starting.
void Controller::SetCommandStatus(uint16_t opcode, uint8_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->statusOverride[opcode] = status;
}

void Controller::ClearCommandStatus(uint16_t opcode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->statusOverride.erase(opcode);
}

// Neither hook runs in silent mode. If before marks the command handled, the built-in handler is
// skipped, but after still runs; replies leave after both.
void Controller::SetHooks(CommandHook before, CommandHook after) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->before = std::move(before);
    m_state->after = std::move(after);
}

void Controller::SetFrameObserver(FrameObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->observer = std::move(observer);
}

bool Controller::RequestSleep() {
    bool offered;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        offered = m_state->OfferSleep();
    }
    m_changed.notify_all();
    return offered;
}

void Controller::InjectSleepByte(uint8_t byte) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state->lineHigh) m_state->SendUrgent(byte);
}

// Raw bytes bypass an armed truncation or split and count only in bytesOut. The returned reset
// count lets a caller tell later whether a reset has emptied the queue since; nullopt means the
// line was low.
std::optional<uint64_t> Controller::InjectRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state->lineHigh) return std::nullopt;
    m_state->SendRaw(bytes);
    return m_state->stats.lineResets;
}

std::optional<uint64_t> Controller::InjectGarbage(uint8_t byte) { return InjectRaw(Bytes{byte}); }

void Controller::InjectOversizeEvent(uint8_t paramLength, uint8_t code) {
    Bytes params(paramLength);
    for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<uint8_t>(i);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state->lineHigh) m_state->Send(MakeEvent(code, params));
}

void Controller::InjectAcl(uint16_t handle, const Bytes& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state->lineHigh) m_state->Send(MakeAcl(handle, 0x2, payload));
}

// Used up by the next command that is not silenced. Later answers cannot overtake it: with 200 ms
// armed at time 0, a command at 50 ms is also answered at 200.
void Controller::DelayNextAnswer(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->nextDelay = delay;
}

void Controller::TruncateNext() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->truncateNext = true;
}

// Cuts are byte offsets, sorted when used: {3, 1} on 7 bytes gives pieces of 1, 2 and 4. Offsets
// outside the packet are ignored, and an empty list cuts at every byte.
void Controller::SplitNext(std::vector<size_t> cuts, std::chrono::microseconds gap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->splitNext = State::Split{std::move(cuts), gap};
}

Stats Controller::State::Snapshot() const {
    Stats s = stats;
    s.sleepState = sleep;
    s.openConnections = connections.size();
    s.recordedCommands = commands.size();
    return s;
}

Stats Controller::GetStats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->Snapshot();
}

SleepState Controller::GetSleepState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->sleep;
}

std::vector<Bytes> Controller::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->commands;
}

void Controller::ClearCommands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->commands.clear();
}

std::vector<Connection> Controller::Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Connection> out;
    for (const auto& entry : m_state->connections) out.push_back(entry.second);
    return out;
}

bool Controller::WaitUntil(const std::function<bool(const Stats&)>& pred,
                           std::chrono::milliseconds timeout) const {
    // Fixed once, so wake-ups that do not satisfy pred cannot extend the wait.
    auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (pred(m_state->Snapshot())) return true;
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return pred(m_state->Snapshot());  // the change may have come with the time-out
        }
    }
}

}  // namespace sim
