// The controller's reset line through the GPIO driver "GIO1:", and the
// stack's entry points that pulse and hold it.
#include <stddef.h>

#include "frame/gpio_control.h"

#include "hci/hci_transport.h"

#define RESET_PULSE_MS 150
#define STOP_PAUSE_MS 150
#define STOP_PAUSE_LOW_BATTERY_MS 20

static const GUID GPIO_INTERFACE_GUID = GPIO_INTERFACE_GUID_INIT;

GPIO_INTERFACE* GpioOpen(void)
{
    HANDLE hGpio = CreateFileW(TEXT("GIO1:"), 0, 0, NULL, 0, 0, NULL);
    if (hGpio == INVALID_HANDLE_VALUE) {
        return NULL;
    }

    GPIO_INTERFACE* pGpio = (GPIO_INTERFACE*)LocalAlloc(LMEM_ZEROINIT, sizeof(GPIO_INTERFACE));
    if (pGpio == NULL) {
        // The open's failure line reports the allocation's error, not the
        // close's.
        DWORD dwError = GetLastError();
        CloseHandle(hGpio);
        SetLastError(dwError);
        return NULL;
    }

    // Without the record every pin operation goes out as a device-control
    // request; the interface stays usable.
    if (!DeviceIoControl(hGpio, IOCTL_GPIO_GET_INTERFACE, (LPVOID)&GPIO_INTERFACE_GUID,
                         sizeof(GPIO_INTERFACE_GUID), pGpio, offsetof(GPIO_INTERFACE, hGpio), NULL,
                         NULL)) {
        pGpio->pvContext = NULL;
    }

    pGpio->hGpio = hGpio;
    return pGpio;
}

void GpioClose(GPIO_INTERFACE* pGpio)
{
    if (pGpio == NULL) {
        return;
    }
    CloseHandle(pGpio->hGpio);
    pGpio->hGpio = NULL;
    LocalFree(pGpio);
}

// The device-control form of a pin operation: the words are its input.
static DWORD GpioRequest(GPIO_INTERFACE* pGpio, DWORD dwCode, DWORD* pdwArgs, DWORD cbArgs)
{
    return (DWORD)DeviceIoControl(pGpio->hGpio, dwCode, pdwArgs, cbArgs, NULL, 0, NULL, NULL);
}

DWORD GpioSetPin(GPIO_INTERFACE* pGpio, DWORD dwPin)
{
    if (pGpio == NULL) {
        return 0;
    }
    if (pGpio->pvContext != NULL && pGpio->pfnSetPin != NULL) {
        return pGpio->pfnSetPin(pGpio->pvContext, dwPin);
    }
    return GpioRequest(pGpio, IOCTL_GPIO_SET_PIN, &dwPin, sizeof(dwPin));
}

DWORD GpioClearPin(GPIO_INTERFACE* pGpio, DWORD dwPin)
{
    if (pGpio == NULL) {
        return 0;
    }
    if (pGpio->pvContext != NULL && pGpio->pfnClearPin != NULL) {
        return pGpio->pfnClearPin(pGpio->pvContext, dwPin);
    }
    return GpioRequest(pGpio, IOCTL_GPIO_CLEAR_PIN, &dwPin, sizeof(dwPin));
}

DWORD GpioConfigurePin(GPIO_INTERFACE* pGpio, DWORD dwPin, DWORD dwMode)
{
    if (pGpio == NULL) {
        return 0;
    }
    if (pGpio->pvContext != NULL && pGpio->pfnConfigurePin != NULL) {
        return pGpio->pfnConfigurePin(pGpio->pvContext, dwPin, dwMode);
    }
    DWORD adwArgs[2];
    adwArgs[0] = dwPin;
    adwArgs[1] = dwMode;
    return GpioRequest(pGpio, IOCTL_GPIO_CONFIGURE_PIN, adwArgs, sizeof(adwArgs));
}

// Low, then high: the controller starts from a fresh reset. The pin's
// results are not looked at; a dead GPIO driver shows up as a controller
// that does not answer.
extern "C" int HCI_StartHardware(void)
{
    GPIO_INTERFACE* pGpio = (GPIO_INTERFACE*)SHARED_GETP(g_hci.pGpio);
    if (pGpio == NULL) {
        return 1;
    }
    GpioConfigurePin(pGpio, g_hci.ResetGpio, GPIO_MODE_OUTPUT);
    GpioClearPin(pGpio, g_hci.ResetGpio);
    Sleep(RESET_PULSE_MS);
    GpioSetPin(pGpio, g_hci.ResetGpio);
    Sleep(RESET_PULSE_MS);
    return 1;
}

// Holds the controller in reset. The pause also runs without an interface;
// it is short in low-battery mode so the switch-off finishes quickly.
extern "C" int HCI_StopHardware(void)
{
    GPIO_INTERFACE* pGpio = (GPIO_INTERFACE*)SHARED_GETP(g_hci.pGpio);
    if (pGpio != NULL) {
        GpioConfigurePin(pGpio, g_hci.ResetGpio, GPIO_MODE_OUTPUT);
        GpioClearPin(pGpio, g_hci.ResetGpio);
    }
    Sleep(g_bLowBattery ? STOP_PAUSE_LOW_BATTERY_MS : STOP_PAUSE_MS);
    return 1;
}
