// The device's GPIO driver, stream device "GIO1:": an interface record for
// direct calls, handed out for GPIO_INTERFACE_GUID, and device-control
// requests on the open handle.
#pragma once

#include "ce/types.h"

// {A0272611-DEA0-4678-AE62-65615B7D53AA}
#define GPIO_INTERFACE_GUID_INIT                                           \
    {0xA0272611u, 0xDEA0u, 0x4678u, {0xAE, 0x62, 0x65, 0x61, 0x5B, 0x7D, 0x53, 0xAA}}

#define IOCTL_GPIO_GET_INTERFACE 0x00220400u  // in: GUID (16), out: 60 bytes
#define IOCTL_GPIO_SET_PIN 0x00220C00u        // in: pin (4)
#define IOCTL_GPIO_CLEAR_PIN 0x00220C04u      // in: pin (4)
#define IOCTL_GPIO_CONFIGURE_PIN 0x00220C10u  // in: pin, mode (8)

// The record words are 32-bit on the target; here each function slot holds
// a pointer. Functions take (context, pin[, mode]) and return nonzero for
// success.
typedef DWORD (*PFN_GPIO_PIN)(PVOID pvContext, DWORD dwPin);
typedef DWORD (*PFN_GPIO_CONFIGURE)(PVOID pvContext, DWORD dwPin, DWORD dwMode);

// Pin modes of GIO1:. The transport configures its reset pin with mode 0
// and then drives it, so 0 is a driven output; pins start as inputs.
#define GPIO_MODE_OUTPUT 0u
#define GPIO_MODE_INPUT 1u

// Words 0..14 of the interface record, which the interface request fills.
#define GPIO_INTERFACE_RECORD_WORDS 15u
