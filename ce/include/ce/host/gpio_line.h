// Host side of the simulated GPIO lines behind "GIO1:": what a host program
// or a test sees of the pins the driver drives, and the knobs that make the
// GPIO driver misbehave on purpose.
//
// Each pin has a mode and an output latch. A pin in GPIO_MODE_OUTPUT shows
// its latch on the line; any other pin shows 0 (pulled low, so a reset line
// holds its controller until someone drives it high). Every drive of an
// output pin is a line event, also one that keeps the level: a listener
// (the simulator's reset input) sees each operation, in order. A change of
// mode that changes what the line shows is a line event too.
//
// Besides this journal, the platform journal (ce/host/testing.h) gets
// "gpio.line" "<pin> <0|1>" for each line event, "gpio.config"
// "<pin> <mode>" for each configuration and "gpio.latch" "<pin> <0|1>" for
// a drive of a pin that is not an output. The same entries come from
// direct calls through the interface record and from device-control
// requests; only the latter also leave a "DeviceIoControl" entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ce/gpio.h"
#include "ce/types.h"

namespace ce {

// Pins 0 .. kGpioPinCount-1 exist; operations on others fail with
// ERROR_INVALID_PARAMETER.
constexpr DWORD kGpioPinCount = 256;

struct GpioLineChange {
    DWORD dwPin = 0;
    int level = 0;      // 0 or 1
    uint64_t usec = 0;  // monotonic microseconds, the platform journal's clock
};

// What the line shows now (0 or 1); -1 for a pin that does not exist.
int GpioLevel(DWORD dwPin);
// The pin's mode; GPIO_MODE_INPUT until configured, 0xFFFFFFFF for a pin
// that does not exist.
DWORD GpioMode(DWORD dwPin);

// Line events since process start or the last clear, oldest first. Only
// the newest kGpioLineJournalLimit are kept: a long-running host pulses the
// reset line at every open, and only tests read them back.
constexpr size_t kGpioLineJournalLimit = 2048;
std::vector<GpioLineChange> GpioLineJournal();
void ClearGpioLineJournal();

// While the object lives, the listener is called for every line event, on
// the thread that caused it, one event at a time and in line order. Once
// the destructor has returned, the listener is not called again. A
// listener may read pins and (un)subscribe, and must not block on a thread
// that drives a pin.
using GpioLineListener = std::function<void(const GpioLineChange&)>;
class GpioLineSubscription {
public:
    explicit GpioLineSubscription(GpioLineListener listener);
    ~GpioLineSubscription();
    GpioLineSubscription(const GpioLineSubscription&) = delete;
    GpioLineSubscription& operator=(const GpioLineSubscription&) = delete;

private:
    uint64_t m_id;
};

namespace test {

// Function slots of the interface record, as bits for GpioFaults::nullSlots.
enum GpioSlot : unsigned {
    kGpioSlotSetPin = 1u << 0,
    kGpioSlotClearPin = 1u << 1,
    kGpioSlotConfigurePin = 1u << 2,
};

struct GpioFaults {
    bool refuseInterface = false;  // the interface request fails (ERROR_NOT_SUPPORTED)
    unsigned nullSlots = 0;        // these slots are handed out null
    bool nullContext = false;      // the record's context word is handed out 0
    DWORD openError = 0;           // nonzero: opening "GIO1:" fails with this error
};
void SetGpioFaults(const GpioFaults& faults);

// Pins back to inputs with latch 0, journal cleared, no faults (also done
// by ResetPlatform). Subscriptions stay: their owners end them.
void ResetGpio();

}  // namespace test
}  // namespace ce
