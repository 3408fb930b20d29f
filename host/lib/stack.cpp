// The stack stand-in.
#include "host/lib/stack.h"

#include <pthread.h>

#include <algorithm>

#include "ce/host/debug_sink.h"

namespace qzv::host {
namespace {

// The largest H4 packet: ACL data with a 16-bit length, its header and
// the type byte. HCI_ReadPacket puts the packet at offset 3.
constexpr size_t kReadBufferSize = 3 + 1 + 4 + 0xFFFF;

// The messages in OwnCommand and CloseLocked spell out 20 s and 30 s as text, so a change to these
// limits has to be made there too.
constexpr auto kOwnCommandLimit = std::chrono::seconds(20);
constexpr auto kWritersLeaveLimit = std::chrono::seconds(30);
constexpr auto kReaderLeavesLimit = std::chrono::seconds(10);
// Reads that fail one after another while the transport is up: the driver
// has closed the connection behind the stack (test mode switched off).
constexpr unsigned kFailedReadsBeforePause = 3;

// The callback is a plain function of the driver's; it finds its stack here.
std::atomic<Stack*> g_callbackStack{nullptr};

// The driver's failure lines, for the message that explains a refusal,
// kept on the message's one line.
std::string DriverReasons(const ce::DebugCapture& capture)
{
    // Each matching line is added as "; driver: " and its text, and with no match the result is
    // empty, so callers can append it to their message without a check.
    std::string reasons;
    for (std::string line : capture.Lines()) {
        if (line.find("ERROR") == std::string::npos && line.find("*****") == std::string::npos &&
            line.find("Failed") == std::string::npos) {
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        reasons += "; driver: " + line;
    }
    return reasons;
}

}  // namespace

Stack::Stack(const HciEntryPoints& hci, PacketTap& tap) : m_hci(hci), m_tap(tap) {}

Stack::~Stack()
{
    Shutdown();
}

// Opens the transport, resets the controller and reads its address, in that order. Both pointers
// must be valid, as they are written without a check. A failure after the open leaves the
// transport open until a service stop or Shutdown closes it.
bool Stack::BringUp(std::string* error, BringUpFailure* failure)
{
    const auto start = std::chrono::steady_clock::now();
    {
        // Held for the open alone: the reset below may wait up to 20 s for its answer, and
        // ServiceStop and Shutdown need this lock to end such a wait by closing.
        std::lock_guard<std::mutex> lock(m_lifecycle);
        if (!OpenLocked(error, failure)) {
            return false;
        }
    }
    // The driver's own lines say why a reset or the address failed.
    ce::DebugCapture capture;
    if (!ResetController(error)) {
        *error += DriverReasons(capture);
        *failure = BringUpFailure::kReset;
        return false;
    }
    std::optional<Bytes> answer = OwnCommand(MakeReadBdAddr(), error);
    std::optional<BdAddr> address = answer ? ParseBdAddrComplete(*answer) : std::nullopt;
    if (!address) {
        // Without an answer OwnCommand has already filled in the error; only an answer that holds
        // no address needs its own message.
        if (answer) {
            *error = "Read BD_ADDR was answered without an address: " + HexBytes(*answer);
        }
        *error += DriverReasons(capture);
        *failure = BringUpFailure::kAddress;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_address = address;
    m_bringUpTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    *failure = BringUpFailure::kNone;
    return true;
}

// Called with m_lifecycle held, by BringUp and ServiceStart, so an open cannot overlap a close. It
// leaves the transport open but not ready: ordinary sends are let in once ResetController has
// succeeded.
bool Stack::OpenLocked(std::string* error, BringUpFailure* failure)
{
    ce::DebugCapture capture;
    Link(LinkEvent::kOpening);
    if (m_hci.pfnOpenConnection() != 1) {
        std::string reasons = DriverReasons(capture);
        *failure = reasons.find("Failed open UART") != std::string::npos ? BringUpFailure::kPort
                                                                          : BringUpFailure::kOpen;
        *error = "the driver did not open the connection (HCI_OpenConnection returned 0)" + reasons;
        return false;
    }
    m_parameters = TRANSPORT_PARAMETERS{};
    m_parameters.uiSize = sizeof m_parameters;
    m_hci.pfnReadHciParameters(&m_parameters);
    // Set before the callback is registered, so that a call arriving at once finds its stack.
    g_callbackStack = this;
    m_hci.pfnSetCallback(&Stack::Callback);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openSince = std::chrono::steady_clock::now();
    }
    // The gate opens last, when the driver's connection and the callback are in place, because
    // from here the reader and the writers may enter the driver.
    m_gate.Open();
    // One reader thread serves all opens: after a close it stays at the gate, and a later open
    // finds it still joinable.
    if (!m_reader.joinable()) {
        m_reader = std::thread(&Stack::ReaderLoop, this);
    }
    return true;
}

// Called with m_lifecycle held. A transport that is not up is left alone, so a Shutdown after a
// service stop does not close the driver twice.
void Stack::CloseLocked()
{
    if (m_gate.GetState() != TransportGate::State::kUp) {
        return;
    }
    // The order matters: first the writers leave, then the driver's close releases a reader
    // blocked in HCI_ReadPacket, and only then can FinishClose wait for that reader. Either wait
    // may run out; the close goes on with a note.
    if (!m_gate.BeginClose(kWritersLeaveLimit)) {
        Note("a write did not end within 30 s; closing anyway");
    }
    m_hci.pfnCloseConnection();
    Link(LinkEvent::kClosed);
    if (!m_gate.FinishClose(kReaderLeavesLimit)) {
        Note("the reader did not leave HCI_ReadPacket after the close");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The new count is what tells an OwnCommand waiting for its answer that the transport closed
    // under it.
    ++m_closes;
    m_openSince.reset();
    m_changed.notify_all();
}

// Success needs a Command Complete with status 0. Only then is the gate set ready, so ordinary
// sends do not reach a controller that is still being reset and configured.
bool Stack::ResetController(std::string* error)
{
    std::optional<Bytes> answer = OwnCommand(MakeReset(), error);
    if (!answer) {
        return false;
    }
    std::optional<CommandComplete> complete = ParseCommandComplete(*answer);
    if (!complete || complete->status != 0) {
        *error = "HCI Reset failed: " + HexBytes(*answer);
        return false;
    }
    m_gate.SetReady();
    return true;
}

// Sends one of the stack's own commands and sleeps until Route, on the reader thread, stores the
// answer. Must not be called from the reader thread, which could then not deliver it. The command
// needs at least its type byte and opcode.
std::optional<Bytes> Stack::OwnCommand(const Bytes& command, std::string* error)
{
    // There is one slot for the pending opcode and one for the answer, so own commands run one at
    // a time.
    std::lock_guard<std::mutex> serial(m_ownCommand);
    // The opcode follows the type byte, low byte first: a Reset, 01 03 0C 00, gives 0x0C03.
    const uint16_t opcode = static_cast<uint16_t>(command[1] | (command[2] << 8));
    uint64_t failures;
    uint64_t closes;
    {
        // The opcode is registered before the write, since the answer can arrive before Write
        // returns. The two counts are noted here so that only failures and closes from now on end
        // the wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pendingOpcode = opcode;
        m_answer.reset();
        failures = m_readFailures;
        closes = m_closes;
    }
    // An opcode left behind would make Route keep a later answer to the same command from the
    // watches and the consumer.
    auto clearPending = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pendingOpcode.reset();
        m_answer.reset();
    };
    // The true admits the command before the gate is ready, which the Reset needs because its own
    // success is what makes it ready. The zero limit means no waiting for an open.
    if (m_gate.EnterWrite(true, std::chrono::seconds(0)) != TransportGate::Admission::kAdmitted) {
        clearPending();
        *error = "the transport is not open";
        return std::nullopt;
    }
    bool written = Write(command);
    m_gate.LeaveWrite();
    if (!written) {
        clearPending();
        *error = "HCI_WritePacket refused " + HexBytes(command);
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // A failed read while the answer is due is the driver dropping it: the
    // Command Complete of a Reset whose configuration failed.
    bool ended = m_changed.wait_for(lock, kOwnCommandLimit, [&] {
        return m_answer || m_readFailures != failures || m_closes != closes || m_shutdown;
    });
    // An answer counts even if a read failed or the transport closed by the time this thread woke,
    // so it is looked at before the reasons for failure.
    std::optional<Bytes> answer = std::move(m_answer);
    m_pendingOpcode.reset();
    m_answer.reset();
    if (answer) {
        return answer;
    }
    // A timeout comes first, then a failed read; what remains is a close or a shutdown, and both
    // are reported as the transport closing.
    if (!ended) {
        *error = "no answer to " + HexBytes(command) + " within 20 s";
    } else if (m_readFailures != failures) {
        *error = "the driver delivered no answer to " + HexBytes(command) +
                 (opcode == kOpReset ? " (its configuration after the reset failed)" : "");
    } else {
        *error = "the transport closed while " + HexBytes(command) + " was waiting for its answer";
    }
    return std::nullopt;
}

// Takes packets from command to SCO, so events are refused. It waits up to admit for the gate to
// become ready; kNotReady means that the packet never reached the driver, while kRefused is either
// a bad type or the driver's refusal.
Stack::SendResult Stack::Send(const Bytes& packet, std::chrono::milliseconds admit)
{
    if (packet.empty() || packet[0] < kCommandPacket || packet[0] > kScoPacket) {
        return SendResult::kRefused;
    }
    switch (m_gate.EnterWrite(false, admit)) {
    case TransportGate::Admission::kShutdown: return SendResult::kShutdown;
    case TransportGate::Admission::kTimedOut: return SendResult::kNotReady;
    case TransportGate::Admission::kAdmitted: break;
    }
    bool written = Write(packet);
    m_gate.LeaveWrite();
    return written ? SendResult::kSent : SendResult::kRefused;
}

// The packet must not be empty. For 01 03 0C 00 the buffer has 4 bytes with the window from 1 to
// 4: the driver gets 03 0C 00 in the window and the type 01 as an argument.
bool Stack::Write(const Bytes& packet)
{
    // As the stack builds a packet: one free byte in front of it, where
    // the driver puts the type.
    Bytes data(packet.size());
    std::copy(packet.begin() + 1, packet.end(), data.begin() + 1);
    PACKET_BUFFER buffer{};
    buffer.cbSize = static_cast<LONG>(data.size());
    buffer.iStart = 1;
    buffer.iEnd = static_cast<LONG>(data.size());
    buffer.pData = data.data();
    const auto at = std::chrono::system_clock::now();
    // Announced before the driver gets the packet, so that an answer read meanwhile is held back
    // by the tap. Both ways out below end the ticket, or received packets would pile up there.
    const uint64_t ticket = m_tap.BeginSend();
    if (m_hci.pfnWritePacket(packet[0], &buffer) != 1) {
        m_tap.EndSend(ticket, nullptr, at);
        return false;
    }
    // What went to the controller, as the driver left it in the window
    // (it may have changed a Create Connection's page scan mode).
    Bytes sent(data.begin() + buffer.iStart, data.begin() + buffer.iEnd);
    m_tap.EndSend(ticket, &sent, at);
    return true;
}

void Stack::ReaderLoop()
{
    pthread_setname_np(pthread_self(), "stack-reader");
    // The storage is allocated once and reused for each read; the PACKET_BUFFER is set up anew
    // each time, because the driver moves its window.
    std::vector<uint8_t> data(kReadBufferSize);
    unsigned failedInRow = 0;
    while (m_gate.EnterRead()) {
        PACKET_BUFFER buffer{};
        buffer.cbSize = static_cast<LONG>(data.size());
        buffer.pData = data.data();
        DWORD dwType = 0;
        int got = m_hci.pfnReadPacket(&dwType, &buffer);
        const auto at = std::chrono::system_clock::now();
        // Tells whether the transport was still up when the read ended, which separates a read
        // released by a close from one that failed by itself.
        const bool stillUp = m_gate.LeaveRead();
        if (got == 1) {
            failedInRow = 0;
            // The type byte sits just before the window.
            Bytes packet(data.begin() + buffer.iStart - 1, data.begin() + buffer.iEnd);
            // Recorded before it is routed, so the trace shows a packet ahead of whatever the
            // consumer sends in response.
            m_tap.Record(Direction::kReceived, packet, at);
            Route(packet);
            continue;
        }
        if (!stillUp) {
            failedInRow = 0;
            continue;  // released by a close
        }
        {
            // The count and the wake-up let OwnCommand give up at once instead of waiting out its
            // 20 s.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_readFailures;
            m_changed.notify_all();
        }
        // The third failure in a row parks the thread until the next open, since a driver that
        // fails at once would otherwise keep this loop spinning. A good packet or a close starts
        // the count again.
        if (++failedInRow >= kFailedReadsBeforePause) {
            Note("the driver delivers nothing (connection closed beneath the stack); "
                 "waiting for the transport to be opened again");
            failedInRow = 0;
            if (!m_gate.WaitForNextOpen()) {
                return;
            }
        }
    }
}

// Each packet goes to the first taker: the stack's own pending command, then a watch set by
// AwaitAnswer, then the consumer.
void Stack::Route(const Bytes& packet)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::optional<uint16_t> answered = AnsweredOpcode(packet);
        // Once an answer is stored, a second one for the same opcode is passed on and does not
        // overwrite it.
        if (m_pendingOpcode && !m_answer && answered == m_pendingOpcode) {
            m_answer = packet;
            m_changed.notify_all();
            return;
        }
        if (m_watches.Offer(packet)) {
            m_changed.notify_all();
            return;
        }
    }
    // Called without m_mutex, so the consumer may use methods that lock it. It runs on the reader
    // thread: no further packet is read until it returns, so it must not wait for an answer
    // itself.
    if (m_consumer) {
        m_consumer(packet);
    }
}

std::optional<Bytes> Stack::AwaitAnswer(uint16_t opcode, const std::function<bool()>& send,
                                        std::chrono::milliseconds limit)
{
    // The watches use the same mutex and condition variable as Route and Shutdown, so an offered
    // packet or the shutdown flag wakes the waiting thread.
    return m_watches.Await(m_mutex, m_changed, opcode, send, limit, [this] { return m_shutdown; });
}

bool Stack::ServiceStop()
{
    std::lock_guard<std::mutex> lock(m_lifecycle);
    ++m_stops;
    // A stop of a closed transport is counted but leaves m_stopWasRecovery as the earlier stop set
    // it.
    if (m_gate.GetState() != TransportGate::State::kUp) {
        Note("service stop: the transport is closed already");
        return true;
    }
    // The driver's power switch tells the stack first (callback 1); a stop
    // without that is its recovery.
    m_stopWasRecovery = !m_radioOffAnnounced.load();
    if (m_stopWasRecovery) {
        ++m_recoveries;
        Note("service stop: the driver's recovery; closing the transport");
    } else {
        Note("service stop: closing the transport");
    }
    CloseLocked();
    return true;
}

bool Stack::ServiceStart()
{
    {
        // Taken twice, for the open and for the flags, and free during the reset, so that a stop
        // can come in while the reset waits for its answer.
        std::lock_guard<std::mutex> lock(m_lifecycle);
        ++m_starts;
        {
            // Shutdown sets the flag while holding m_lifecycle, which is held here too, so a start
            // cannot open the transport again after a shutdown.
            std::lock_guard<std::mutex> state(m_mutex);
            if (m_shutdown) {
                return false;
            }
        }
        if (m_gate.GetState() == TransportGate::State::kUp) {
            Note("service start: the transport is open already");
            return true;
        }
        Note("service start: opening the transport");
        std::string error;
        BringUpFailure failure;
        if (!OpenLocked(&error, &failure)) {
            Note("service start: " + error);
            return false;
        }
    }
    bool recovery;
    {
        // The flags are read and cleared only after a successful open: a start that fails keeps
        // them for the next attempt, and after this one the next stop is judged afresh.
        std::lock_guard<std::mutex> lock(m_lifecycle);
        recovery = m_stopWasRecovery;
        m_stopWasRecovery = false;
        m_radioOffAnnounced = false;
    }
    std::string error;
    if (!ResetController(&error)) {
        Note("service start: " + error);
        return true;  // the open was done; the stack's own reset is what failed
    }
    Note("service start: controller reset and configured");
    // Reported only when the reset succeeded, with whether the stop before it was a recovery.
    Link(LinkEvent::kRestarted, recovery);
    return true;
}

// May be called more than once, but not from the reader thread, which cannot join itself. The flag
// is set first to end waits for answers, then the transport is closed to free the reader, and the
// gate's shutdown ends its loop.
void Stack::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        {
            std::lock_guard<std::mutex> state(m_mutex);
            m_shutdown = true;
            m_changed.notify_all();
        }
        CloseLocked();
        m_gate.Shutdown();
    }
    {
        // Shutdown may come from the signal watcher and the main thread at once.
        std::lock_guard<std::mutex> join(m_joinReader);
        // The second of two callers waits for the lock and then finds the thread already joined.
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    // Cleared only if it still points to this stack, so a newer one stays registered. The exchange
    // overwrites its first argument on failure, hence the local copy of this.
    Stack* self = this;
    g_callbackStack.compare_exchange_strong(self, nullptr);
}

bool Stack::IsShutDown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutdown;
}

std::optional<BdAddr> Stack::Address() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_address;
}

std::optional<std::chrono::steady_clock::time_point> Stack::OpenSince() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openSince;
}

std::chrono::milliseconds Stack::BringUpTime() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bringUpTime;
}

void Stack::Note(const std::string& text) const
{
    if (m_notes) {
        m_notes(text);
    }
}

void Stack::Link(LinkEvent event, bool recovery) const
{
    if (m_link) {
        m_link(event, recovery);
    }
}

// Runs on whatever thread the driver calls from and takes none of the stack's locks. Event 1 sets
// the flag by which ServiceStop tells a switch-off from a recovery; event 0 does not clear it,
// ServiceStart does.
int Stack::Callback(DWORD dwEvent, LPVOID)
{
    Stack* stack = g_callbackStack.load();
    if (stack != nullptr) {
        if (dwEvent == 1) {
            stack->m_radioOffAnnounced = true;
        }
        stack->Note(dwEvent == 1 ? "driver callback 1: the radio is being switched off"
                                 : dwEvent == 0 ? "driver callback 0: the radio is on again"
                                                : "driver callback " + std::to_string(dwEvent));
    }
    return 0;
}

}  // namespace qzv::host
