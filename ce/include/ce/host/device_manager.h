// The device manager: activates the devices named under
// HKLM\Drivers\BuiltIn, as the target's device manager does at boot.
#pragma once

#include <string>

namespace ce {

// Activates every key of HKLM\Drivers\BuiltIn in ascending "Order": keys
// whose "Dll" is a built-in driver of the platform (the serial driver
// "serial.dll" with "HostPath", the GPIO driver) are set up directly;
// other keys load the library named by "Dll" through the platform loader
// and register the stream device "<Prefix><Index>:", whose entry points
// are found by prefix (<Prefix>_Init ... <Prefix>_IOControl). Each device
// gets an active key Drivers\Active\NN whose path its Init receives.
// False, with the reason, when a device cannot be activated; the devices
// activated before it stay active.
bool StartDeviceManager(std::string* error);

// Deactivates in reverse order: Deinit, then the library is released.
void StopDeviceManager();

}  // namespace ce
