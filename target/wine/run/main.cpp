// qzv-wine-run: plays the Bluetooth stack and the device manager for
// qzvhci.dll on a Win32 implementation, step by step, each bounded: the
// bring-up (open, HCI Reset with the configuration after it, Read BD_ADDR),
// a controller sleep and an ACL echo; then, in the main part, a long ACL
// echo with its counts, test mode on and off, the radio off and on through
// the stream device and a recovery after a garbage byte; or, in the unload
// part, FreeLibrary with the connection open and FreeLibrary during a
// recovery's pause, each due within 1.5 s. The harness's simulator answers
// "ask:" lines. The result is the exit code and a last line "result: ok"
// or "result: failed at <step>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "hci/hci_transport.h"
#include "stack.h"

namespace {

constexpr DWORD kStepMs = 30000;  // the Reset brings both init scripts
constexpr DWORD kRecoveryMs = 20000;  // the stop, the 2500 ms pause, the start and its Reset
constexpr DWORD kUnloadGoalMs = 1500;
constexpr DWORD kReaderEndMs = 10000;
constexpr DWORD kOffWindowMs = 300;  // the radio off, nothing may move on the line
constexpr int kLongEchoPackets = 120;
constexpr DWORD kPowerSet = 0x00321008;  // IOCTL_POWER_SET
constexpr DWORD kTestMode = 0x54455354;
constexpr DWORD kD0 = 0;
constexpr DWORD kD4 = 4;

const wchar_t kTransportKey[] = L"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1";
const wchar_t kHardwareChange[] = L"system/events/bluetooth/HardwareChange";
const run::Bytes kReadBdAddr = {0x09, 0x10, 0x00};
const run::Bytes kReadLocalVersion = {0x01, 0x01, 0x10, 0x00};  // type byte first, as QZV_Write takes it

int Fail(const std::string& step)
{
    run::Say("result: failed at " + step);
    return 1;
}

// The transport's settings: the port, the rest by default.
bool WriteSettings(const std::wstring& port)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTransportKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    LONG lResult = RegSetValueExW(hKey, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                                  static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(hKey);
    return lResult == ERROR_SUCCESS;
}

std::string Hex(const run::Bytes& bytes)
{
    std::string text;
    char digits[4];
    for (BYTE b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// Read BD_ADDR answered with the expected address: the link carries traffic.
bool AddressIs(run::Stack& stack, const std::string& expected)
{
    run::Bytes complete;
    if (!stack.Command(kReadBdAddr, kStepMs, &complete) || complete.size() < 12) {
        return false;
    }
    char address[32];
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", complete[11], complete[10],
                  complete[9], complete[8], complete[7], complete[6]);
    return expected == address;
}

// The statistics, or "" when there is no harness to ask; else the reason.
bool Stats(run::SimStats* pStats, bool* pfHarness)
{
    *pfHarness = GetEnvironmentVariableW(L"QZV_WINE_HARNESS", nullptr, 0) != 0;
    return !*pfHarness || run::AskStats(pStats);
}

// Many ACL packets of many sizes, one at a time, each echoed whole; the
// simulator's counts must grow by as much.
std::string LongEcho(run::Stack& stack)
{
    run::SimStats before, after;
    bool fHarness = false;
    if (!Stats(&before, &fHarness)) return "statistics";
    DWORD cbSent = 0;
    for (int i = 0; i < kLongEchoPackets; ++i) {
        run::Bytes payload(static_cast<size_t>(1 + (i * 97) % 1021));
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<BYTE>(i + j * 7);
        run::Bytes echoed;
        if (!stack.AclEcho(0x0001, payload, kStepMs, &echoed) || echoed != payload) {
            return "packet " + std::to_string(i) + " of " + std::to_string(payload.size()) + " bytes";
        }
        cbSent += static_cast<DWORD>(payload.size());
    }
    run::Say("step: long acl echo " + std::to_string(kLongEchoPackets) + " packets " + std::to_string(cbSent) +
             " bytes, each echoed whole");
    if (fHarness && (!run::AskStats(&after) || after.aclIn - before.aclIn != kLongEchoPackets ||
                     after.aclBytesIn - before.aclBytesIn != cbSent)) {
        return "simulator counted " + std::to_string(after.aclIn - before.aclIn) + " packets " +
               std::to_string(after.aclBytesIn - before.aclBytesIn) + " bytes";
    }
    return "";
}

// Test mode keeps the controller running when the stack lets go: a stream
// write still reaches it; switching it off does the close that was skipped.
std::string TestMode(run::Stack& stack, const std::string& address)
{
    run::SimStats stats;
    bool fHarness = false;
    if (!stack.IoControl(kTestMode, 1, 0)) return "test mode on";
    if (!stack.Close(kStepMs)) return "close in test mode (the reader stayed)";
    if (!Stats(&stats, &fHarness)) return "statistics";
    if (stack.StreamWrite(kReadLocalVersion) != kReadLocalVersion.size()) return "stream write in test mode";
    if (fHarness && run::Ask("ask: wait-commands " + std::to_string(stats.commands + 1)) != "ok") {
        return "the stream write did not reach the controller";
    }
    if (fHarness && (!run::AskStats(&stats) || stats.lineHigh != 1)) return "controller stopped in test mode";
    run::Say("step: test mode on, the stack closed, a stream write reached the controller");
    if (!stack.IoControl(kTestMode, 0, 0)) return "test mode off";
    if (fHarness && (!run::AskStats(&stats) || stats.lineHigh != 0)) return "reset line not low after test mode off";
    if (stack.StreamWrite(kReadLocalVersion) != 0) return "stream write accepted after test mode off";
    run::Say("step: test mode off, the skipped close done (reset line low)");
    if (!stack.OpenAndReset(kStepMs) || !AddressIs(stack, address)) return "bring-up after test mode";
    run::Say("step: bring-up after test mode");
    return "";
}

// D4: the stack is told and closes the transport, the reset line stays low,
// nothing moves on the line and writes are refused. D0: a fresh bring-up.
std::string PowerOffOn(run::Stack& stack, const std::string& address)
{
    run::SimStats before, off, later;
    bool fHarness = false;
    if (!Stats(&before, &fHarness)) return "statistics";
    LONG cStops = stack.Stops();
    if (!stack.IoControl(kPowerSet, 0, kD4)) return "power request D4";
    if (stack.Stops() != cStops + 1 || stack.IsOpen()) return "D4 did not stop the stack's transport";
    if (!Stats(&off, &fHarness)) return "statistics";
    if (fHarness && off.lineHigh != 0) return "reset line not low at D4";
    if (stack.Write(1, kReadBdAddr)) return "HCI_WritePacket accepted at D4";
    if (stack.StreamWrite(kReadLocalVersion) != 0) return "stream write accepted at D4";
    Sleep(kOffWindowMs);
    if (!Stats(&later, &fHarness)) return "statistics";
    if (fHarness && (later.bytesIn != off.bytesIn || later.bytesOut != off.bytesOut || later.lineHigh != 0)) {
        return "traffic or a released reset line at D4";
    }
    run::Say("step: D4, reset line low, no traffic, writes refused");
    LONG cStarts = stack.Starts();
    if (!stack.IoControl(kPowerSet, 0, kD0)) return "power request D0";
    if (stack.Starts() != cStarts + 1 || !stack.IsOpen()) return "D0 did not start the stack's transport";
    if (!AddressIs(stack, address)) return "traffic after D0";
    if (fHarness && (!run::AskStats(&later) || later.lineResets != off.lineResets + 1 ||
                     later.hciResets != off.hciResets + 1)) {
        return "D0 was no fresh bring-up (reset line and HCI Reset)";
    }
    run::Say("step: D0, a fresh bring-up");
    return "";
}

// A garbage byte from the controller: the driver's recovery stops the
// stack's transport, pauses, starts it again, and traffic goes on.
std::string Recovery(run::Stack& stack, const std::string& address)
{
    LONG cStarts = stack.Starts();
    std::string answer = run::Ask("ask: garbage");
    if (answer.empty()) {
        run::Say("step: recovery (no harness: skipped)");
        return "";
    }
    if (answer != "ok") return "garbage byte";
    if (!stack.WaitStarts(cStarts, kRecoveryMs)) return "no restart of the stack's transport";
    if (!AddressIs(stack, address)) return "traffic after the recovery";
    run::Say("step: recovery after a garbage byte");
    return "";
}

std::string TimedUnload(run::Stack& stack, const std::string& what)
{
    DWORD dwStart = GetTickCount();
    bool fDone = stack.Unload(kReaderEndMs);
    DWORD dwElapsed = GetTickCount() - dwStart;
    run::Say("step: FreeLibrary " + what + " returned in " + std::to_string(dwElapsed) + " ms");
    if (!fDone) return "FreeLibrary " + what + " (the reader stayed in the driver)";
    if (dwElapsed > kUnloadGoalMs) {
        return "FreeLibrary " + what + ": " + std::to_string(dwElapsed) + " ms, above " + std::to_string(kUnloadGoalMs);
    }
    return "";
}

// FreeLibrary while a recovery pauses between its stop and its start; the
// process must outlive the pause's end.
std::string UnloadInRecoveryPause(run::Stack& stack, const std::string& address)
{
    if (!stack.Load(L"qzvhci.dll") || !stack.OpenAndReset(kStepMs) || !AddressIs(stack, address)) {
        return "reload";
    }
    LONG cStops = stack.Stops();
    std::string answer = run::Ask("ask: garbage");
    if (answer.empty()) {
        run::Say("step: unload in a recovery's pause (no harness: skipped)");
        return "";
    }
    if (answer != "ok") return "garbage byte";
    if (!stack.WaitStops(cStops, kRecoveryMs)) return "no recovery stop";
    std::string failure = TimedUnload(stack, "during a recovery's pause");
    if (!failure.empty()) return failure;
    Sleep(3000);  // past the pause's end, with the library gone
    run::Say("step: still running after the pause's end");
    return "";
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && std::wstring(argv[3]) != L"main" && std::wstring(argv[3]) != L"unload")) {
        std::fprintf(stderr, "usage: qzv-wine-run COMn: XX:XX:XX:XX:XX:XX [main|unload]\n");
        return 2;
    }
    const std::wstring port = argv[1];
    const std::wstring part = argc == 4 ? argv[3] : L"main";
    const std::string expectedAddress = run::Narrow(argv[2]);

    if (!WriteSettings(port)) {
        return Fail("registry settings");
    }
    // The stack's own event, which the transport opens.
    HANDLE hHardwareChange = CreateEventW(nullptr, FALSE, FALSE, kHardwareChange);
    run::Stack stack(hHardwareChange);
    if (!stack.Load(L"qzvhci.dll")) {
        return Fail("LoadLibrary qzvhci.dll (" + std::to_string(GetLastError()) + ")");
    }
    if (!stack.Open()) {
        return Fail("HCI_OpenConnection");
    }
    run::Say("step: open");

    if (!stack.Command({0x03, 0x0C, 0x00}, kStepMs, nullptr)) {
        return Fail("HCI Reset");
    }
    run::Say("step: reset and configuration");
    if (!AddressIs(stack, expectedAddress)) {
        return Fail("Read BD_ADDR: expected " + expectedAddress);
    }
    run::Say("step: bd_addr " + expectedAddress);

    // With the controller asleep the ACL packet needs the wake-up first,
    // and with it the port's power request.
    std::string asleep = run::Ask("ask: sleep");
    if (!asleep.empty() && asleep != "ok") {
        return Fail("controller sleep");
    }
    run::Say(asleep.empty() ? "step: sleep (no harness: skipped)" : "step: controller asleep");

    const run::Bytes payload = {0x51, 0x5A, 0x56, 0x00, 0xFF, 0x7E, 0x30, 0x31, 0x32, 0x33};
    run::Bytes echoed;
    if (!stack.AclEcho(0x0001, payload, kStepMs, &echoed)) {
        return Fail("ACL echo");
    }
    run::Say("step: acl echo " + Hex(echoed));

    // Each step of the chosen part runs, whatever an earlier one found.
    struct Step {
        const char* name;
        std::string (*run)(run::Stack&, const std::string&);
    };
    const Step mainSteps[] = {
        {"long ACL echo", [](run::Stack& s, const std::string&) { return LongEcho(s); }},
        {"test mode", &TestMode},
        {"power off and on", &PowerOffOn},
        {"recovery", &Recovery},
    };
    const Step unloadSteps[] = {
        {"unload with the connection open",
         [](run::Stack& s, const std::string&) { return TimedUnload(s, "with the connection open"); }},
        {"unload in a recovery's pause", &UnloadInRecoveryPause},
    };
    const bool fUnload = part == L"unload";
    std::string failures;
    const Step* pFirst = fUnload ? std::begin(unloadSteps) : std::begin(mainSteps);
    const Step* pEnd = fUnload ? std::end(unloadSteps) : std::end(mainSteps);
    for (const Step* pStep = pFirst; pStep != pEnd; ++pStep) {
        const Step& step = *pStep;
        std::string failure = step.run(stack, expectedAddress);
        if (!failure.empty()) {
            run::Say("step failed: " + std::string(step.name) + ": " + failure);
            failures += (failures.empty() ? "" : "; ") + std::string(step.name) + ": " + failure;
        }
    }
    if (!failures.empty()) {
        return Fail(failures);
    }
    CloseHandle(hHardwareChange);
    run::Say("result: ok");
    return 0;
}
