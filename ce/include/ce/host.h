// Host-side API of the platform layer: what host programs and tests use to
// set the platform up. The driver never includes this.
#pragma once

#include "ce/host/debug_sink.h"
#include "ce/host/devices.h"
#include "ce/host/loader.h"
