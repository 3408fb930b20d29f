// The platform API subset on Linux: our own declarations of the calls the
// driver makes, one header per service.
#pragma once

#include "ce/types.h"
#include "ce/text.h"
#include "ce/kernel.h"
#include "ce/debug.h"
#include "ce/file.h"
#include "ce/comm.h"
#include "ce/registry.h"
#include "ce/loader.h"
#include "ce/celog.h"
#include "ce/oem.h"
#include "ce/power.h"
#include "ce/services.h"
#include "ce/gpio.h"
