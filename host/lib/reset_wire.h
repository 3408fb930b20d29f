// Wires the platform's GPIO reset line of the controller to the
// simulator's reset input: every drive of the pin becomes "reset-line 0|1"
// on the simulator's control channel, in order. Pins start as inputs that
// read 0; that level is not copied, so the simulator runs until the driver
// first drives the line.
#pragma once

#include <atomic>
#include <cstdint>

#include "ce/host/gpio_line.h"
#include "host/lib/sim_process.h"

namespace qzv::host {

class ResetWire {
public:
    ResetWire(SimProcess& sim, DWORD dwPin);

    // Line events passed on, and low-to-high edges among them.
    uint64_t Drives() const { return m_drives; }
    uint64_t Releases() const { return m_releases; }

private:
    SimProcess& m_sim;
    const DWORD m_dwPin;
    std::atomic<uint64_t> m_drives{0};
    std::atomic<uint64_t> m_releases{0};
    int m_level = 1;  // the simulator's line as last set; the listener's own
    ce::GpioLineSubscription m_subscription;  // last: it may call at once
};

}  // namespace qzv::host
