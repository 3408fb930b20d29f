// Service commands understood by system devices such as the Bluetooth
// stack's "BTD0:".
#pragma once

#define IOCTL_SERVICE_START 0x01040004u
#define IOCTL_SERVICE_STOP 0x01040008u
