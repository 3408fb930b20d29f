// The simulated pins behind "GIO1:" (semantics in ce/host/gpio_line.h).
// One bank per process, as the device has one GPIO controller.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "ce/host/gpio_line.h"

namespace ce::detail {

class GpioBank {
public:
    static GpioBank& Instance();

    // Both return FALSE with the last error set for a pin that does not
    // exist or (Configure) a mode the driver does not know.
    BOOL Drive(DWORD dwPin, int level);
    BOOL Configure(DWORD dwPin, DWORD dwMode);

    int Level(DWORD dwPin);
    DWORD Mode(DWORD dwPin);
    std::vector<GpioLineChange> Journal();
    void ClearJournal();

    uint64_t Subscribe(GpioLineListener listener);
    void Unsubscribe(uint64_t id);

    test::GpioFaults Faults();
    void SetFaults(const test::GpioFaults& faults);
    void Reset();

private:
    struct Pin {
        DWORD dwMode = GPIO_MODE_INPUT;
        int latch = 0;
    };
    static int LineLevel(const Pin& pin);
    void Publish(const GpioLineChange& change);

    // Lock order: m_deliveryMutex, then m_mutex. The delivery mutex is held
    // from a pin's change to the end of its delivery, so events reach the
    // journals and the listeners in line order, and Unsubscribe (which takes
    // it too) cannot return while its listener runs. It is recursive so a
    // listener may subscribe and unsubscribe.
    std::recursive_mutex m_deliveryMutex;
    std::map<uint64_t, GpioLineListener> m_listeners;  // under m_deliveryMutex
    uint64_t m_nextId = 1;                             // under m_deliveryMutex

    std::mutex m_mutex;
    std::array<Pin, kGpioPinCount> m_pins{};
    std::deque<GpioLineChange> m_journal;
    test::GpioFaults m_faults;
};

}  // namespace ce::detail
