// Control requests carried out through the platform API.
#include "host/lib/ctl_device.h"

#include <cstdio>

#include <windows.h>

#include "ce/host/debug_sink.h"
#include "ce/host/devices.h"
#include "ce/power.h"
#include "host/lib/hci_packets.h"
#include "sim/json.h"

namespace qzv::host {
namespace {

// The stream device's own control codes: "TEST" and "TESU" packed into 32
// bits, first character in the most significant byte.
constexpr DWORD kIoctlTestMode = 0x54455354u;
constexpr DWORD kIoctlAddress = 0x54455355u;

// The platform's error code, with its meaning when it is a common one.
std::string ErrorText(DWORD dwError)
{
    char text[24];
    std::snprintf(text, sizeof text, "error 0x%08x", static_cast<unsigned>(dwError));
    switch (dwError) {
    case ERROR_FILE_NOT_FOUND: return std::string(text) + ": no such device";
    case ERROR_ACCESS_DENIED: return std::string(text) + ": access denied";
    case ERROR_NOT_SUPPORTED: return std::string(text) + ": not supported";
    case ERROR_INVALID_PARAMETER: return std::string(text) + ": invalid parameter";
    case ERROR_GEN_FAILURE: return std::string(text) + ": the device failed";
    default: return text;
    }
}

std::string StateName(DWORD dwState)
{
    return "D" + std::to_string(dwState);
}

CtlReply Ok(const std::string& text)
{
    return {CtlStatus::kOk, text};
}

CtlReply Refused(const std::string& text)
{
    return {CtlStatus::kRefused, text};
}

// A handle of QZV1:, opened for one request.
class Device {
public:
    Device()
        : m_h(CreateFileW(u"QZV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr)),
          m_dwOpenError(m_h == INVALID_HANDLE_VALUE ? GetLastError() : 0)
    {
    }
    ~Device()
    {
        if (m_h != INVALID_HANDLE_VALUE) {
            CloseHandle(m_h);
        }
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool IsOpen() const { return m_h != INVALID_HANDLE_VALUE; }
    CtlReply OpenFailure() const
    {
        return Refused("QZV1: cannot be opened (" + ErrorText(m_dwOpenError) +
                       "); the device manager activates it from Drivers\\BuiltIn\\QZV at the "
                       "host's start, see the driver log");
    }

    // True when the device did the request; else *pText says why.
    bool Control(DWORD dwCode, void* pIn, DWORD cbIn, void* pOut, DWORD cbOut, std::string* pText)
    {
        DWORD cbReturned = 0;
        if (DeviceIoControl(m_h, dwCode, pIn, cbIn, pOut, cbOut, &cbReturned, nullptr)) {
            return true;
        }
        *pText = "QZV1: refused the request (" + ErrorText(GetLastError()) + ")";
        return false;
    }

    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
    DWORD m_dwOpenError;
};

CtlReply Capabilities(Device& device)
{
    POWER_CAPABILITIES caps{};
    std::string why;
    if (!device.Control(IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof caps, &why)) {
        return Refused(why);
    }
    std::string text;
    for (DWORD d = 0; d <= 4; d++) {
        if (caps.DeviceDx & DX_MASK(d)) {
            text += StateName(d) + " ";
        }
    }
    char mask[24];
    std::snprintf(mask, sizeof mask, "(mask 0x%02x)", caps.DeviceDx);
    return Ok(text + mask);
}

CtlReply PowerState(Device& device)
{
    DWORD dwState = 0;
    std::string why;
    if (!device.Control(IOCTL_POWER_GET, nullptr, 0, &dwState, sizeof dwState, &why)) {
        return Refused(why);
    }
    return Ok(StateName(dwState));
}

CtlReply Query(Device& device, DWORD dwState)
{
    DWORD dwAsked = dwState;
    std::string why;
    if (!device.Control(IOCTL_POWER_QUERY, nullptr, 0, &dwAsked, sizeof dwAsked, &why)) {
        return Refused(StateName(dwState) + " not accepted: " + why);
    }
    return Ok(StateName(dwState) + " accepted");
}

// The state travels at the start of the output buffer, as the power
// manager passes it; the reply is the state the device reports after.
// The state the device reports, as a number; nullopt when it does not.
std::optional<DWORD> CurrentState(Device& device)
{
    DWORD dwState = 0;
    std::string why;
    if (!device.Control(IOCTL_POWER_GET, nullptr, 0, &dwState, sizeof dwState, &why)) {
        return std::nullopt;
    }
    return dwState;
}

// The reply says what the state is now, and why when it is not the one
// asked for: a state the device lacks or treats as another changes
// nothing.
CtlReply SetPower(Device& device, DWORD dwState)
{
    const std::optional<DWORD> before = CurrentState(device);
    DWORD dwRequested = dwState;
    std::string why;
    if (!device.Control(IOCTL_POWER_SET, nullptr, 0, &dwRequested, sizeof dwRequested, &why)) {
        return Refused(why);
    }
    const std::optional<DWORD> after = CurrentState(device);
    if (!after) {
        return Refused("QZV1: took the request but does not report its state");
    }
    if (*after == dwState) {
        return Ok(StateName(dwState));
    }
    std::string text = StateName(*after) + " (asked for " + StateName(dwState) + ": ";
    if (dwState == 3) {
        text += "QZV1: does not support D3, so nothing changed";
    } else if (before && *before == *after) {
        text += "QZV1: takes it as " + StateName(*after) + " from " + StateName(*before) +
                ", so nothing changed";
    } else {
        text += "QZV1: went to " + StateName(*after) + " instead";
    }
    return Ok(text + ")");
}

// Why a packet did not reach the controller, and what helps.
std::string NotSentReason(Device& device)
{
    const std::optional<DWORD> state = CurrentState(device);
    if (state && *state == 4) {
        return "the radio is off (D4); switch it on with: qzv-ctl set D0";
    }
    return "the transport is not up (a recovery or a switch may be in progress; the driver's "
           "log tells; qzv-ctl stats shows the state)";
}

// Switching test mode off closes the connection the stack let go of, if
// there is one; the driver says which in its debug output.
CtlReply TestMode(Device& device, bool bOn)
{
    DWORD dwEnable = bOn ? 1 : 0;
    std::string why;
    ce::DebugCapture capture;
    if (!device.Control(kIoctlTestMode, &dwEnable, sizeof dwEnable, nullptr, 0, &why)) {
        return Refused(why);
    }
    if (bOn) {
        return Ok("test mode on (a close by the stack leaves the controller running)");
    }
    return Ok(capture.Contains("Calling HCI_CloseConnection")
                  ? "test mode off; the driver closed the connection (HCI_CloseConnection), which the stack has to open again"
                  : "test mode off; no connection was left open, nothing closed");
}

CtlReply Address(Device& device)
{
    WCHAR szAddress[64] = {};
    std::string why;
    if (!device.Control(kIoctlAddress, nullptr, 0, szAddress, sizeof szAddress, &why)) {
        return Refused(why);
    }
    szAddress[63] = 0;
    std::string text = ce::ToUtf8(szAddress);
    return Ok(text.empty() ? "none" : text);
}

// The device takes a packet whole or not at all; 0 bytes taken is its
// refusal (its reason is in the debug output).
CtlReply Write(Device& device, const std::vector<uint8_t>& packet)
{
    DWORD cbWritten = 0;
    const DWORD cb = static_cast<DWORD>(packet.size());
    if (!WriteFile(device.Get(), packet.data(), cb, &cbWritten, nullptr)) {
        return Refused("QZV1: refused the write (" + ErrorText(GetLastError()) + ")");
    }
    if (cbWritten != cb) {
        return Refused("QZV1: took " + std::to_string(cbWritten) + " of " + std::to_string(cb) +
                       " bytes: " + NotSentReason(device));
    }
    return Ok(std::to_string(cb) + " bytes written");
}

// The events the driver waits on or signals; others are set for nobody.
bool DriverUsesEvent(const std::string& name)
{
    return name == "QvxBatteryLowMain" || name == "SCANINPROGRESS" ||
           name == "system/events/bluetooth/HardwareChange";
}

CtlReply Command(Device& device, const CtlRequest& request, const CtlHooks& hooks)
{
    if (!hooks.awaitAnswer) {
        return Refused("this host does not watch the stack's stream for answers");
    }
    CtlReply failedWrite{CtlStatus::kOk, ""};
    const uint16_t opcode = CtlCommandOpcode(request);
    std::optional<std::vector<uint8_t>> answer = hooks.awaitAnswer(
        opcode,
        [&] {
            failedWrite = Write(device, request.packet);
            return failedWrite.status == CtlStatus::kOk;
        },
        kCtlCmdLimit);
    if (failedWrite.status != CtlStatus::kOk) {
        return failedWrite;
    }
    if (!answer) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "no Command Complete or Command Status for opcode 0x%04x within %lld ms",
                      opcode, static_cast<long long>(kCtlCmdLimit.count()));
        return Refused(hooks.answerSource ? text + (" (" + hooks.answerSource() + ")") : text);
    }
    return Ok(HexBytes(*answer));
}

}  // namespace

CtlDevice::~CtlDevice()
{
    for (const auto& [name, hEvent] : m_events) {
        CloseHandle(hEvent);
    }
}

CtlReply CtlDevice::Execute(const CtlRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request.command == CtlCommand::kEvent) {
        return Event(request);
    }
    if (request.command == CtlCommand::kStats) {
        return Stats(request.bJson);
    }
    Device device;
    if (!device.IsOpen()) {
        return device.OpenFailure();
    }
    switch (request.command) {
    case CtlCommand::kCaps: return Capabilities(device);
    case CtlCommand::kGet: return PowerState(device);
    case CtlCommand::kQuery: return Query(device, request.dwState);
    case CtlCommand::kSet: return SetPower(device, request.dwState);
    case CtlCommand::kTestMode: return TestMode(device, request.bOn);
    case CtlCommand::kAddress: return Address(device);
    case CtlCommand::kWrite: return Write(device, request.packet);
    case CtlCommand::kCmd: return Command(device, request, m_hooks);
    case CtlCommand::kEvent:
    case CtlCommand::kStats: break;
    }
    return Refused("request not handled");
}

// Create-or-open keeps an existing event's type and state; one this object
// creates first is manual-reset, as the device's shared events are.
CtlReply CtlDevice::Event(const CtlRequest& request)
{
    HANDLE& hEvent = m_events[request.eventName];
    if (!hEvent) {
        hEvent = CreateEventW(nullptr, TRUE, FALSE, ce::ToUtf16(request.eventName).c_str());
        if (!hEvent) {
            const DWORD dwError = GetLastError();
            m_events.erase(request.eventName);
            return Refused("CreateEventW " + request.eventName + " failed (" +
                           ErrorText(dwError) + ")");
        }
    }
    if (request.dwEventData && !SetEventData(hEvent, *request.dwEventData)) {
        return Refused("SetEventData failed (" + ErrorText(GetLastError()) + ")");
    }
    if (!(request.bOn ? SetEvent(hEvent) : ResetEvent(hEvent))) {
        return Refused(std::string(request.bOn ? "SetEvent" : "ResetEvent") + " failed (" +
                       ErrorText(GetLastError()) + ")");
    }
    std::string text = request.eventName + (request.bOn ? " set" : " reset") + ", data " +
                       std::to_string(GetEventData(hEvent));
    if (!DriverUsesEvent(request.eventName)) {
        text += " (warning: the driver does not use this event; it uses QvxBatteryLowMain, "
                "SCANINPROGRESS and system/events/bluetooth/HardwareChange)";
    }
    return Ok(text);
}

// "name: value" items apart by "; ", the device's power state among them;
// or one JSON object of the same items.
CtlReply CtlDevice::Stats(bool json)
{
    std::vector<StatItem> items;
    Device device;
    const std::optional<DWORD> state = device.IsOpen() ? CurrentState(device) : std::nullopt;
    // Test mode keeps the controller running through a switch-off: the
    // reset line tells, not the power state alone.
    const std::optional<bool> running =
        m_hooks.controllerRunning ? m_hooks.controllerRunning() : std::nullopt;
    std::string power = "unknown (QZV1: does not answer)";
    std::string powerJson = "null";
    if (state) {
        const DWORD dwState = *state;
        powerJson = sim::JsonString(StateName(dwState));
        std::string radio = " (radio on)";
        if (dwState == 4) {
            radio = running && *running
                        ? " (switched off, but the controller runs: test mode kept the link)"
                        : " (radio off)";
        }
        power = StateName(dwState) + radio;
    }
    items.push_back(StatItem{"power_state", "power state", power, powerJson});
    if (m_hooks.stats) {
        for (StatItem& item : m_hooks.stats()) {
            items.push_back(std::move(item));
        }
    }
    if (json) {
        sim::JsonObject object;
        for (const StatItem& item : items) {
            object.Raw(item.key, item.json.empty() ? sim::JsonString(item.text) : item.json);
        }
        return Ok(object.Text());
    }
    std::string text;
    for (const StatItem& item : items) {
        text += (text.empty() ? "" : "; ") + item.label + ": " + item.text;
    }
    return Ok(text);
}

}  // namespace qzv::host
