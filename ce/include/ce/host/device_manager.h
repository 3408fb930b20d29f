// The device manager: activates the devices named under
// HKLM\Drivers\BuiltIn, as the target's device manager does at boot.
#pragma once

#include <string>

namespace ce {

// Activates every key of HKLM\Drivers\BuiltIn in ascending "Order" (keys
// without one come last; equal orders go by key name). Keys whose "Dll" is
// a built-in driver of the platform are set up directly: "serial.dll" maps
// COM<Index>: to its "HostPath" (as ActivateSerialPorts does), "gpio.dll"
// is the platform's GIO1:. Other keys load the library named by "Dll"
// through the platform loader and register the stream device
// "<Prefix><Index>:", whose entry points are found by prefix
// (<Prefix>_Init, _Deinit, _Open, _Close, _Read, _Write, _IOControl; Init
// and Deinit are required, a missing other one fails that call with
// ERROR_NOT_SUPPORTED). Each loaded device gets an active key
// Drivers\Active\NN with "Key" (its BuiltIn key) and "Name" ("QZV1:"),
// whose path its Init receives; Init returning 0 refuses the device.
// A key that cannot be activated is skipped and the others still are;
// false then, with every reason. Starting twice without a stop fails.
bool StartDeviceManager(std::string* error);

// Deactivates in reverse order: the name goes from the device table, calls
// in progress are waited for, Deinit runs, the library is released and the
// active key deleted. Handles still open fail every later call with
// ERROR_DEVICE_NOT_CONNECTED and close without reaching the driver.
// ResetPlatform stops the device manager too.
void StopDeviceManager();

}  // namespace ce
