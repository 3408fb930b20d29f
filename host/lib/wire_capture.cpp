// The wire capture.
#include "host/lib/wire_capture.h"

#include <strings.h>

#include <cstdio>

#include "host/lib/console.h"
#include "host/lib/monitor.h"

namespace qzv::host {
namespace {

// Must stay equal to kTimelineWireIndex (0): Emit hands the same number to the timeline, where 1
// is the stack's side.
constexpr uint16_t kIndex = 0;

std::string HexByte(uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

}  // namespace

// The callbacks hold this, so the object has to stay where it was built while they can still run.
// Each handler takes m_mutex itself, and the helpers from Item down to WriteOwn count on it being
// held.
WireCapture::WireCapture(std::string portName, DWORD dwResetPin)
    : m_port(std::move(portName)),
      m_dwResetPin(dwResetPin),
      m_observer([this](const ce::PortData& data) { OnData(data); },
                 [this](const ce::PortSettings& settings) { OnSettings(settings); }),
      m_resetLine([this](const ce::GpioLineChange& change) { OnResetLine(change); }),
      m_driverLines([this](const ce::DebugLine& line) { OnDriverLine(line); })
{
}

// Until this has succeeded WriteOwn drops its records, but the counts, the answer watches and the
// timeline work without a file. The lock spans setting m_fileOpen and writing the new-index
// record, so no other thread's record can get ahead of the announcement.
bool WireCapture::OpenFile(const std::string& path, std::string* error)
{
    if (!m_writer.Open(path, kDatalinkMonitor, error)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileOpen = true;
    std::string name = m_port;
    if (!name.empty() && name.back() == ':') {
        name.pop_back();
    }
    // Only here: the timeline announces its indexes itself.
    WriteOwn(kIndex, kMonNewIndex, MonitorNewIndex(kMonBusUart, BdAddr{}, name),
             std::chrono::system_clock::now());
    return true;
}

// The timeline is borrowed, not owned. Emit uses it under this same lock, so once a call with null
// has returned, no Record from here is running or will follow, and the timeline may go.
void WireCapture::SetTimeline(TimelineCapture* timeline)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeline = timeline;
}

void WireCapture::SetResetLineWired(bool wired)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resetLineWired = wired;
}

// Written under kMonNoIndex, so it belongs to no controller, unlike the notes that go through
// Note.
void WireCapture::SystemNote(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Emit(kMonNoIndex, kMonSystemNote, MonitorSystemNote(text), std::chrono::system_clock::now());
}

void WireCapture::LinkOpening()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const TimePoint now = std::chrono::system_clock::now();
    // Has to be asked before the resets below clear it. Without the resets, a packet that lacked
    // its last 3 bytes at the close would swallow the first 3 bytes of the new connection, and the
    // parser would lose its place.
    if (m_toController.Pending() != 0 || m_fromController.Pending() != 0) {
        Note("wire", "a packet cut short by the last close was dropped", now);
    }
    m_toController.Reset();
    m_fromController.Reset();
    Emit(kIndex, kMonOpenIndex, {}, now);
}

void WireCapture::LinkClosed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Emit(kIndex, kMonCloseIndex, {}, std::chrono::system_clock::now());
}

WireStats WireCapture::Stats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    WireStats stats = m_stats;
    // The level lives outside m_stats, as OnResetLine compares it with the next change; only the
    // returned copy carries it.
    stats.resetLevel = m_resetLevel;
    return stats;
}

std::optional<Bytes> WireCapture::AwaitAnswer(uint16_t opcode, const std::function<bool()>& send,
                                              std::chrono::milliseconds limit)
{
    // Await gets the mutex under which Packet offers the controller's packets, and the condition
    // that Packet notifies when a watch takes one.
    return m_watches.Await(m_mutex, m_answered, opcode, send, limit);
}

std::string WireCapture::Path() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileOpen ? m_writer.Path() : std::string();
}

// Parity 0, 8 data bits, stop code 0 and both handshakes at 115200 give "115200 baud, 8N1,
// RTS/CTS". The tables cover parity 0 to 4 and stop codes 0 to 2; a value beyond them prints as
// "?" instead of reading past the end.
std::string WireCapture::DescribeLine(const DCB& dcb)
{
    static const char kParity[] = "NOEMS";
    static const char* const kStop[] = {"1", "1.5", "2"};
    std::string text = std::to_string(dcb.BaudRate) + " baud, " + std::to_string(dcb.ByteSize) +
                       (dcb.Parity < 5 ? kParity[dcb.Parity] : '?') +
                       (dcb.StopBits < 3 ? kStop[dcb.StopBits] : "?");
    // Only the handshake mode counts as RTS flow control; an RTS line that is merely switched on
    // does not.
    const bool rtsHandshake = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    if (dcb.fOutxCtsFlow && rtsHandshake) {
        text += ", RTS/CTS";
    } else if (dcb.fOutxCtsFlow || rtsHandshake) {
        text += dcb.fOutxCtsFlow ? ", CTS only" : ", RTS only";
    } else {
        text += ", no flow control";
    }
    return text;
}

const char* WireCapture::SleepByteName(uint8_t byte)
{
    switch (byte) {
    case sim::kGoToSleepInd: return "GoToSleepInd";
    case sim::kGoToSleepAck: return "GoToSleepAck";
    case sim::kWakeUpInd: return "WakeUpInd";
    case sim::kWakeUpAck: return "WakeUpAck";
    default: return "?";
    }
}

// Device names are the platform's, in either case ("COM2:", "com2:").
bool WireCapture::IsOurPort(const char* pszPort) const
{
    return ::strcasecmp(m_port.c_str(), pszPort) == 0;
}

void WireCapture::OnData(const ce::PortData& data)
{
    if (!IsOurPort(data.pszPort)) {
        return;
    }
    // Taken before the lock, so that waiting for another thread does not shift the stamp. A chunk
    // may end no packet, one or several; each gets the time of the chunk that completed it.
    const TimePoint now = std::chrono::system_clock::now();
    const bool toController = !data.fromLine;
    std::lock_guard<std::mutex> lock(m_mutex);
    // One parser per direction, since chunks of the two streams can alternate in the middle of a
    // packet.
    sim::H4Parser& parser = toController ? m_toController : m_fromController;
    parser.Feed(data.pData, data.cb,
                [&](sim::H4Item&& item) { Item(toController, std::move(item), now); });
}

void WireCapture::OnSettings(const ce::PortSettings& settings)
{
    if (!IsOurPort(settings.pszPort)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.lineChanges;
    m_stats.line = DescribeLine(settings.dcb);
    m_stats.baud = settings.dcb.BaudRate;
    Note("line", m_port + " " + m_stats.line, std::chrono::system_clock::now());
}

void WireCapture::OnResetLine(const ce::GpioLineChange& change)
{
    if (change.dwPin != m_dwResetPin) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts the release, not the pull: low, low, high, high is one pulse. The test needs the old
    // level, so it comes before the assignment below.
    if (change.level != 0 && m_resetLevel == 0) {
        ++m_stats.resetPulses;
    }
    m_resetLevel = change.level != 0;
    const std::string pin = "GPIO " + std::to_string(change.dwPin);
    std::string text;
    if (m_resetLineWired) {
        text = pin + (change.level ? " high: controller released" : " low: controller held in reset");
    } else {
        text = pin + (change.level ? " set high" : " set low") +
               " by the driver; no controller's reset is wired to it (a port of its own)";
    }
    Note("reset-line", text, std::chrono::system_clock::now());
}

void WireCapture::Item(bool toController, sim::H4Item&& item, TimePoint at)
{
    const std::string who = toController ? "host" : "controller";
    switch (item.kind) {
    case sim::H4Item::kPacket:
        Packet(toController, item.bytes, at);
        return;
    case sim::H4Item::kSleepByte: {
        const uint8_t byte = item.bytes[0];
        auto& counts = toController ? m_stats.sleepToController : m_stats.sleepFromController;
        // The name's codes must follow one another from kGoToSleepInd, the lowest, which lands in
        // slot 0; a lower byte would index outside the counts.
        ++counts[byte - sim::kGoToSleepInd];
        Note("sleep", who + " sent " + SleepByteName(byte) + " (" + HexByte(byte) + ")", at);
        return;
    }
    case sim::H4Item::kGarbage:
        ++m_stats.strayBytes;
        Note("wire", who + " sent " + HexByte(item.bytes[0]) + ", which starts no packet", at);
        return;
    }
}

// Expects a whole H4 packet, never an empty one, as packet[0] is the type. The byte count includes
// that type byte, so an HCI Reset adds 4.
void WireCapture::Packet(bool toController, const Bytes& packet, TimePoint at)
{
    TrafficCount& count = toController ? m_stats.toController : m_stats.fromController;
    ++count.packets;
    count.bytes += packet.size();
    const std::optional<uint16_t> opcode = MonitorPacketOpcode(packet[0], toController);
    // No monitor opcode exists for this type in this direction. The packet is counted all the
    // same, but appears as a note because no packet record could hold it.
    if (!opcode) {
        Note("wire",
             std::string(toController ? "host" : "controller") + " sent an event the wrong way: " +
                 HexBytes(packet, 0, 16),
             at);
        return;
    }
    // The type byte is left out because the monitor opcode already tells the packet's kind and
    // direction.
    Emit(kIndex, *opcode, Bytes(packet.begin() + 1, packet.end()), at);
    if (toController) {
        if (packet == MakeReset()) {
            ++m_stats.resets;
        }
        return;
    }
    // Comes after Emit and with m_mutex still held, so the waiter resumes only once the answer's
    // own record has been dealt with.
    if (m_watches.Offer(packet)) {
        m_answered.notify_all();
    }
    // The controller's identity, for the decoders' index line.
    std::optional<CommandComplete> complete = ParseCommandComplete(packet);
    // A failed command's return parameters carry no version or address worth keeping.
    if (!complete || complete->status != 0) {
        return;
    }
    if (complete->opcode == kOpReadLocalVersion) {
        m_stats.version = ParseLocalVersion(complete->returnParams);
    } else if (complete->opcode == kOpReadBdAddr) {
        if (std::optional<BdAddr> address = ParseBdAddrComplete(packet)) {
            // The version counts only if its answer came before this one; otherwise the index line
            // goes out with 0xFFFF, and a later version answer does not send it again.
            const uint16_t manufacturer = m_stats.version ? m_stats.version->manufacturer : 0xFFFF;
            Emit(kIndex, kMonIndexInfo, MonitorIndexInfo(*address, manufacturer), at);
        }
    }
}

// The line as the driver wrote it, without the spaces and line end around
// it; the platform's thread id tells the dispatch thread from the stack's
// callers.
void WireCapture::OnDriverLine(const ce::DebugLine& line)
{
    // A line of nothing but blanks leaves no record. For "  ok \r\n" first is 2 and last is 3, so
    // the note holds 2 characters, "ok".
    const size_t first = line.text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return;
    }
    const size_t last = line.text.find_last_not_of(" \t\r\n");
    std::lock_guard<std::mutex> lock(m_mutex);
    Note("driver [thread " + std::to_string(line.threadId) + "]", line.text.substr(first, last - first + 1),
         line.at);
}

// A system note of the port's index rather than a user-logging record:
// tshark 4.0 misreads the latter's header and shows none of its text.
void WireCapture::Note(const std::string& ident, const std::string& text, TimePoint at)
{
    Emit(kIndex, kMonSystemNote, MonitorSystemNote(ident + ": " + text), at);
}

// The timeline gets the record first and whether or not a file is open here. It takes its own lock
// inside m_mutex, so nothing may call into this class while holding the timeline's.
void WireCapture::Emit(uint16_t index, uint16_t opcode, const Bytes& data, TimePoint at)
{
    if (m_timeline != nullptr) {
        m_timeline->Record(index, opcode, data, at);
    }
    WriteOwn(index, opcode, data, at);
}

void WireCapture::WriteOwn(uint16_t index, uint16_t opcode, const Bytes& data, TimePoint at)
{
    if (!m_fileOpen) {
        return;
    }
    // A failed write silences only further messages; the counts and the timeline's copy go on.
    if (!m_writer.WriteRecord(MonitorFlags(index, opcode), data, at) && !m_errorShown) {
        // One message: the capture stops at its first failed write.
        m_errorShown = true;
        PrintError("wire capture stopped: " + m_writer.Error());
    }
}

}  // namespace qzv::host
