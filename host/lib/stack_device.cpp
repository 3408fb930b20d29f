// The stack's device BTD0:.
#include "host/lib/stack_device.h"

#include <cstring>

#include "ce/kernel.h"
#include "ce/services.h"

namespace qzv::host {
namespace {

bool IsCard(const void* pIn, DWORD cbIn)
{
    // The size includes the terminating zero: five char16_t, 10 bytes. "card" passed without its
    // terminator, 8 bytes, is refused.
    static const char16_t kCard[] = u"card";
    return pIn != nullptr && cbIn == sizeof kCard && std::memcmp(pIn, kCard, sizeof kCard) == 0;
}

}  // namespace

BOOL StackDevice::IoControl(DWORD, DWORD dwCode, void* pIn, DWORD cbIn, void*, DWORD,
                            DWORD* pcbReturned)
{
    if (pcbReturned != nullptr) {
        *pcbReturned = 0;
    }
    // The code is checked before the argument, so an unknown code gives ERROR_NOT_SUPPORTED
    // whatever its input.
    if (dwCode != IOCTL_SERVICE_STOP && dwCode != IOCTL_SERVICE_START) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!IsCard(pIn, cbIn)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Stack* pStack;
    {
        // The pointer is copied and the call counted under one lock, so Detach either sees this
        // call and waits or has already cleared the pointer. The lock is not held during the
        // service itself, which may take many seconds.
        std::lock_guard<std::mutex> lock(m_mutex);
        pStack = m_pStack;
        if (pStack == nullptr) {
            SetLastError(ERROR_DEV_NOT_EXIST);
            return FALSE;
        }
        ++m_calls;
    }
    BOOL fDone = TRUE;
    if (dwCode == IOCTL_SERVICE_STOP) {
        pStack->ServiceStop();
        // The change is complete: whoever waits for it may go on.
        SetEvent(m_hHardwareChange);
    } else if (!pStack->ServiceStart()) {
        fDone = FALSE;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_calls == 0) {
        m_idle.notify_all();
    }
    if (!fDone) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fDone;
}

void StackDevice::Detach()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Cleared first so that no new call gets in; the wait then releases the mutex, which lets
    // running calls count themselves out.
    m_pStack = nullptr;
    m_idle.wait(lock, [this] { return m_calls == 0; });
}

std::unique_ptr<StackDeviceRegistration> StackDeviceRegistration::Register(Stack& stack,
                                                                          std::string* error)
{
    // Auto-reset: each wait after a stop takes the one signal of that stop.
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, kHardwareChangeEventName);
    if (hEvent == nullptr) {
        *error = "cannot create the hardware-change event";
        return nullptr;
    }
    auto device = std::make_shared<StackDevice>(stack, hEvent);
    if (!ce::RegisterDevice(kStackDeviceName, device)) {
        CloseHandle(hEvent);
        *error = std::string("cannot register ") + kStackDeviceName;
        return nullptr;
    }
    return std::unique_ptr<StackDeviceRegistration>(new StackDeviceRegistration(device, hEvent));
}

// The event is closed last, because a stop still under way signals it, and Detach returns only
// once such calls are done.
StackDeviceRegistration::~StackDeviceRegistration()
{
    ce::UnregisterDevice(kStackDeviceName);
    m_device->Detach();
    CloseHandle(m_hHardwareChange);
}

}  // namespace qzv::host
