// BTD0:, the Bluetooth stack's own device, through which the driver asks
// the stack to stop and restart its transport: IOCTL_SERVICE_STOP or
// IOCTL_SERVICE_START with the wide string "card". A stop closes the
// transport and then signals the stack's hardware-change event.
//
// The driver keeps its handle of BTD0: as long as it is loaded, which may
// be longer than the stack lives; Detach cuts the device off its stack
// (later commands fail with ERROR_DEV_NOT_EXIST) and waits for commands
// under way to return.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ce/host/devices.h"
#include "ce/types.h"
#include "host/lib/stack.h"

namespace qzv::host {

inline constexpr char16_t kHardwareChangeEventName[] = u"system/events/bluetooth/HardwareChange";
inline constexpr char kStackDeviceName[] = "BTD0:";

class StackDevice : public ce::StreamDriver {
public:
    StackDevice(Stack& stack, HANDLE hHardwareChange) : m_pStack(&stack), m_hHardwareChange(hHardwareChange) {}

    // Anything but the two service commands with "card" fails with
    // ERROR_INVALID_PARAMETER (a wrong argument) or ERROR_NOT_SUPPORTED.
    BOOL IoControl(DWORD dwOpenContext, DWORD dwCode, void* pIn, DWORD cbIn, void* pOut,
                   DWORD cbOut, DWORD* pcbReturned) override;
    void Detach();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    Stack* m_pStack;
    unsigned m_calls = 0;
    HANDLE m_hHardwareChange;
};

// Registers BTD0: for the stack and creates its hardware-change event;
// undoes both when it goes (after the stack's Shutdown).
class StackDeviceRegistration {
public:
    static std::unique_ptr<StackDeviceRegistration> Register(Stack& stack, std::string* error);
    ~StackDeviceRegistration();
    StackDeviceRegistration(const StackDeviceRegistration&) = delete;
    StackDeviceRegistration& operator=(const StackDeviceRegistration&) = delete;

private:
    StackDeviceRegistration(std::shared_ptr<StackDevice> device, HANDLE hEvent)
        : m_device(std::move(device)), m_hHardwareChange(hEvent) {}
    std::shared_ptr<StackDevice> m_device;
    HANDLE m_hHardwareChange;
};

}  // namespace qzv::host
