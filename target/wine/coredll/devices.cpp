// The devices a desktop lacks: the board's GPIO driver "GIO1:", whose reset
// line of the controller is told to the harness (which drives the
// simulator's line and answers once it has), and the stack's "BTD0:",
// whose service commands go to the program that plays the stack (reported
// only, when it has not asked for them). Also the table of the handles
// CreateFileW gave out.
#include <cstring>
#include <map>

#include "coredll.h"

namespace coredll {
namespace {

Lock& TableLock()
{
    static Lock lock;
    return lock;
}

std::map<HANDLE, Kind>& Table()
{
    static std::map<HANDLE, Kind> table;
    return table;
}

// Tells the harness and waits for its answer: the driver must not go on
// before the controller has seen the edge.
DWORD Drive(DWORD dwPin, int level)
{
    std::string answer = Ask("gpio " + std::to_string(dwPin) + " " + std::to_string(level));
    return answer.empty() || answer == "ok";
}

// The direct-call interface of the record: (context, pin[, mode]).
DWORD SetPin(PVOID, DWORD dwPin) { return Drive(dwPin, 1); }
DWORD ClearPin(PVOID, DWORD dwPin) { return Drive(dwPin, 0); }
DWORD ConfigurePin(PVOID, DWORD dwPin, DWORD dwMode)
{
    Say("gpio-mode " + std::to_string(dwPin) + " " + std::to_string(dwMode));
    return TRUE;
}

const GUID kGpioInterface = GPIO_INTERFACE_GUID_INIT;
int g_context;  // a nonzero context: the record's functions are to be used

DWORD ReadWord(LPVOID p, DWORD index)
{
    DWORD value;
    std::memcpy(&value, static_cast<const BYTE*>(p) + index * sizeof(DWORD), sizeof value);
    return value;
}

}  // namespace

void Remember(HANDLE h, Kind kind)
{
    Hold hold(TableLock());
    Table()[h] = kind;
}

Kind KindOf(HANDLE h)
{
    Hold hold(TableLock());
    auto it = Table().find(h);
    return it == Table().end() ? Kind::kNone : it->second;
}

void Forget(HANDLE h)
{
    Hold hold(TableLock());
    Table().erase(h);
}

BOOL GpioControl(DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut)
{
    switch (dwCode) {
    case IOCTL_GPIO_GET_INTERFACE: {
        // Words 0-14 of the record, pointer-sized: as many as the caller has room for.
        if (pIn == nullptr || cbIn < sizeof(GUID) || std::memcmp(pIn, &kGpioInterface, sizeof(GUID)) != 0 ||
            pOut == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        void* record[GPIO_INTERFACE_RECORD_WORDS] = {};
        record[0] = &g_context;
        record[1] = reinterpret_cast<void*>(&SetPin);
        record[2] = reinterpret_cast<void*>(&ClearPin);
        record[4] = reinterpret_cast<void*>(&ConfigurePin);
        std::memcpy(pOut, record, cbOut < sizeof record ? cbOut : sizeof record);
        return TRUE;
    }
    case IOCTL_GPIO_SET_PIN:
    case IOCTL_GPIO_CLEAR_PIN:
        if (pIn == nullptr || cbIn < sizeof(DWORD)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return Drive(ReadWord(pIn, 0), dwCode == IOCTL_GPIO_SET_PIN ? 1 : 0);
    case IOCTL_GPIO_CONFIGURE_PIN:
        if (pIn == nullptr || cbIn < 2 * sizeof(DWORD)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return ConfigurePin(nullptr, ReadWord(pIn, 0), ReadWord(pIn, 1));
    default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
}

}  // namespace coredll

namespace {

// The stack's own handling of its service commands, in the program that
// plays the stack; none: the commands are only reported.
Play_StackServiceFn g_pfnStackService = nullptr;

}  // namespace

extern "C" void WINAPI Play_SetStackService(Play_StackServiceFn pfnService)
{
    g_pfnStackService = pfnService;
}

namespace coredll {

BOOL StackControl(DWORD dwCode, LPVOID pIn, DWORD cbIn)
{
    const char* command = dwCode == IOCTL_SERVICE_STOP    ? "stop"
                          : dwCode == IOCTL_SERVICE_START ? "start"
                                                          : nullptr;
    if (command == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::wstring service;
    if (pIn != nullptr) {
        service.assign(static_cast<const wchar_t*>(pIn), cbIn / sizeof(wchar_t));
        service = service.c_str();  // up to the terminator
    }
    Say(std::string("btd ") + command + " " + ToUtf8(service.c_str()));
    // As the stack's device does: a stop closes the transport, a start opens
    // it anew, both on the caller's thread.
    Play_StackServiceFn pfnService = g_pfnStackService;
    return pfnService == nullptr || service != L"card" || pfnService(dwCode == IOCTL_SERVICE_STOP ? 0 : 1);
}

}  // namespace coredll
