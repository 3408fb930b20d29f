// The target build's windows.h: the desktop SDK's own, then the CE
// declarations it lacks. The driver sources include <windows.h> only, as
// they would against the device's SDK, where one header brings the kernel
// and core-library calls.
#pragma once
#pragma GCC system_header

#include_next <windows.h>

#include "ce_extras.h"
