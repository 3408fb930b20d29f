// The demo: the stack stand-in and the simulator through the whole story
// (reset pulse, HCI Reset with the driver's configuration, the address,
// an inquiry, an ACL exchange, sleep and wake cycles, a recovery after a
// garbage byte) and a closing summary. Runs after the bring-up.
#pragma once

#include <atomic>
#include <string>

#include "host/lib/delivered_queue.h"
#include "host/lib/packet_tap.h"
#include "host/lib/reset_wire.h"
#include "host/lib/sim_process.h"
#include "host/lib/stack.h"

namespace qzv::host {

struct DemoSetup {
    Stack& stack;
    SimProcess& sim;
    ResetWire& resetWire;
    PacketTap& tap;
    DeliveredQueue& delivered;  // the stack's consumer feeds it
    DWORD dwResetPin;
    std::string driverLogPath;  // empty: the driver's output went to stderr
    std::string eventLogPath;   // empty: none
    std::string wirePath;       // empty: none
    std::string timelinePath;   // the capture of everything; empty: none
};

// Prints the steps and the summary on stdout; true when every step passed.
bool RunDemo(const DemoSetup& setup);

}  // namespace qzv::host
