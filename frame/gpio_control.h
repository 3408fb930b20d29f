// The controller's reset line through the GPIO driver "GIO1:".
#pragma once

#include "frame/hci_context.h"

GPIO_INTERFACE* GpioOpen(void);
void GpioClose(GPIO_INTERFACE* pGpio);
DWORD GpioSetPin(GPIO_INTERFACE* pGpio, DWORD dwPin);
DWORD GpioClearPin(GPIO_INTERFACE* pGpio, DWORD dwPin);
DWORD GpioConfigurePin(GPIO_INTERFACE* pGpio, DWORD dwPin, DWORD dwMode);
