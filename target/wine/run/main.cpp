// qzv-wine-run: plays the Bluetooth stack for qzvhci.dll on a Win32
// implementation. It loads the DLL, brings the transport up over the named
// serial port, runs HCI Reset (which brings the controller's configuration
// after it), Read BD_ADDR, lets the harness put the controller to sleep,
// sends one ACL packet that the controller echoes, and closes. Every step is bounded; the result is the exit code and a
// last line "result: ok" or "result: failed at <step>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hci/hci_transport.h"
#include "stack.h"

namespace {

constexpr DWORD kStepMs = 30000;  // the Reset brings both init scripts

const wchar_t kTransportKey[] = L"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1";
const wchar_t kHardwareChange[] = L"system/events/bluetooth/HardwareChange";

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

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qzv-wine-run COMn: XX:XX:XX:XX:XX:XX\n");
        return 2;
    }
    const std::wstring port = argv[1];
    const std::string expectedAddress = run::Narrow(argv[2]);

    if (!WriteSettings(port)) {
        return Fail("registry settings");
    }
    // The stack's own event, which the transport opens.
    HANDLE hHardwareChange = CreateEventW(nullptr, TRUE, FALSE, kHardwareChange);
    run::Stack stack;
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

    run::Bytes complete;
    if (!stack.Command({0x09, 0x10, 0x00}, kStepMs, &complete) || complete.size() < 12) {
        return Fail("Read BD_ADDR");
    }
    char address[32];
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", complete[11], complete[10],
                  complete[9], complete[8], complete[7], complete[6]);
    run::Say(std::string("step: bd_addr ") + address);
    if (expectedAddress != address) {
        return Fail("Read BD_ADDR: expected " + expectedAddress);
    }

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

    if (!stack.Close(kStepMs)) {
        return Fail("HCI_CloseConnection");
    }
    run::Say("step: close");
    CloseHandle(hHardwareChange);
    run::Say("result: ok");
    return 0;
}
