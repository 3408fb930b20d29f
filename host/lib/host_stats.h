// What qzv-ctl stats shows of a running host, in display order: the
// controller as hciconfig -a tells it (address, versions, maker) and the
// init script its configuration ran, then the counters of the wire and the
// stack, sleep, recoveries, on-time, the line and the reset pulses.
#pragma once

#include <vector>

#include "host/lib/ctl_device.h"
#include "host/lib/init_script_watch.h"
#include "host/lib/packet_tap.h"
#include "host/lib/sim_process.h"
#include "host/lib/stack.h"
#include "host/lib/wire_capture.h"

namespace qzv::host {

// sim: null when the host runs on a real port.
std::vector<StatItem> HostStats(const WireCapture& wire, const PacketTap& tap, const Stack& stack,
                                const InitScriptWatch& scripts, SimProcess* sim);

}  // namespace qzv::host
