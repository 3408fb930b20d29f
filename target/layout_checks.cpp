// The records whose layout the target fixes, checked where the target
// build compiles: a wrong size or offset fails the build. Words of the
// GPIO record and the packet buffer's data pointer are pointer-sized, so
// those two are checked for the 32-bit target only.
#include <stddef.h>

#include "device/qzv_stream.h"
#include "frame/hci_context.h"
#include "hci/hci_transport.h"

static_assert(sizeof(TRANSPORT_PARAMETERS) == 68, "TRANSPORT_PARAMETERS is 17 words");
static_assert(sizeof(USAGE_TIME_RECORD) == 16, "USAGE_TIME_RECORD is 16 bytes");
static_assert(sizeof(DCB) == 28, "the DCB is 28 bytes");
static_assert(sizeof(POWER_CAPABILITIES) == 48, "POWER_CAPABILITIES is 48 bytes");
static_assert(sizeof(GUID) == 16, "an interface GUID is 16 bytes");

#if defined(_WIN64)
static_assert(sizeof(GPIO_INTERFACE) == 16 * sizeof(void*), "GPIO_INTERFACE is 16 words");
static_assert(offsetof(GPIO_INTERFACE, hGpio) == 15 * sizeof(void*), "hGpio is word 15");
#else
static_assert(sizeof(GPIO_INTERFACE) == 64, "GPIO_INTERFACE is 64 bytes");
static_assert(offsetof(GPIO_INTERFACE, hGpio) == 60, "hGpio is at byte 60");
static_assert(sizeof(PACKET_BUFFER) == 24, "PACKET_BUFFER is 24 bytes");
static_assert(offsetof(PACKET_BUFFER, pData) == 20, "pData is at byte 20");
#endif
