// The GPIO driver "GIO1:": an interface record for direct calls and the
// device-control requests, both acting on the one pin bank.
#include <cstring>
#include <memory>

#include "gpio_bank.h"
#include "platform_internal.h"

namespace ce::detail {
namespace {

// {A0272611-DEA0-4678-AE62-65615B7D53AA} in the GUID's memory layout.
constexpr BYTE kInterfaceGuid[16] = {0x11, 0x26, 0x27, 0xA0, 0xA0, 0xDE, 0x78, 0x46,
                                     0xAE, 0x62, 0x65, 0x61, 0x5B, 0x7D, 0x53, 0xAA};
constexpr DWORD kRecordBytes = GPIO_INTERFACE_RECORD_WORDS * sizeof(PVOID);

// The record's context is the bank itself; a call with any other context
// fails rather than trusting a pointer it did not hand out.
GpioBank* BankFromContext(PVOID pvContext)
{
    GpioBank& bank = GpioBank::Instance();
    if (pvContext != &bank) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &bank;
}

DWORD RecordSetPin(PVOID pvContext, DWORD dwPin)
{
    GpioBank* pBank = BankFromContext(pvContext);
    return pBank != nullptr ? pBank->Drive(dwPin, 1) : 0;
}

DWORD RecordClearPin(PVOID pvContext, DWORD dwPin)
{
    GpioBank* pBank = BankFromContext(pvContext);
    return pBank != nullptr ? pBank->Drive(dwPin, 0) : 0;
}

DWORD RecordConfigurePin(PVOID pvContext, DWORD dwPin, DWORD dwMode)
{
    GpioBank* pBank = BankFromContext(pvContext);
    return pBank != nullptr ? pBank->Configure(dwPin, dwMode) : 0;
}

// Copies count 32-bit words from a caller's input buffer, which need not
// be aligned; false when the buffer is missing or short.
bool ReadInputWords(const void* pIn, DWORD cbIn, DWORD* pdwWords, size_t count)
{
    if (pIn == nullptr || cbIn < count * sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(pdwWords, pIn, count * sizeof(DWORD));
    return true;
}

BOOL GetInterface(const void* pIn, DWORD cbIn, void* pOut, DWORD cbOut, DWORD* pcbReturned)
{
    const test::GpioFaults faults = GpioBank::Instance().Faults();
    if (faults.refuseInterface) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (pIn == nullptr || cbIn < sizeof(kInterfaceGuid) ||
        std::memcmp(pIn, kInterfaceGuid, sizeof(kInterfaceGuid)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pOut == nullptr || cbOut < kRecordBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    uintptr_t words[GPIO_INTERFACE_RECORD_WORDS] = {};
    words[0] = faults.nullContext ? 0 : reinterpret_cast<uintptr_t>(&GpioBank::Instance());
    if ((faults.nullSlots & test::kGpioSlotSetPin) == 0) {
        words[1] = reinterpret_cast<uintptr_t>(&RecordSetPin);
    }
    if ((faults.nullSlots & test::kGpioSlotClearPin) == 0) {
        words[2] = reinterpret_cast<uintptr_t>(&RecordClearPin);
    }
    if ((faults.nullSlots & test::kGpioSlotConfigurePin) == 0) {
        words[4] = reinterpret_cast<uintptr_t>(&RecordConfigurePin);
    }
    std::memcpy(pOut, words, kRecordBytes);
    if (pcbReturned != nullptr) {
        *pcbReturned = kRecordBytes;
    }
    return TRUE;
}

class GpioDevice final : public FileObject {
public:
    BOOL IoControl(DWORD dwCode, void* pIn, DWORD cbIn, void* pOut, DWORD cbOut,
                   DWORD* pcbReturned) override
    {
        if (dwCode == IOCTL_GPIO_GET_INTERFACE) {
            return GetInterface(pIn, cbIn, pOut, cbOut, pcbReturned);
        }
        if (pcbReturned != nullptr) {
            *pcbReturned = 0;
        }
        DWORD args[2] = {};
        switch (dwCode) {
        case IOCTL_GPIO_SET_PIN:
            return ReadInputWords(pIn, cbIn, args, 1) && GpioBank::Instance().Drive(args[0], 1);
        case IOCTL_GPIO_CLEAR_PIN:
            return ReadInputWords(pIn, cbIn, args, 1) && GpioBank::Instance().Drive(args[0], 0);
        case IOCTL_GPIO_CONFIGURE_PIN:
            return ReadInputWords(pIn, cbIn, args, 2) &&
                   GpioBank::Instance().Configure(args[0], args[1]);
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
    }

    std::string Describe() const override { return "GIO1:"; }
};

std::shared_ptr<FileObject> OpenGpioDevice(DWORD /*dwAccess*/, DWORD /*dwShareMode*/)
{
    const DWORD dwError = GpioBank::Instance().Faults().openError;
    if (dwError != 0) {
        SetLastError(dwError);
        return nullptr;
    }
    return std::make_shared<GpioDevice>();
}

// GIO1: is a built-in device of the platform, present from library load on
// and again after ResetPlatform (registering a name that is still there
// changes nothing).
const bool g_bGpioRegistered = RegisterDeviceOpener("GIO1:", &OpenGpioDevice);
const bool g_bGpioResetHook =
    RegisterResetHook([] { RegisterDeviceOpener("GIO1:", &OpenGpioDevice); });

}  // namespace
}  // namespace ce::detail
