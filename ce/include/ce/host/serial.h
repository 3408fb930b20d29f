// Host side of the serial driver: which host tty or pseudo-terminal a
// "COMn:" device of the platform opens.
#pragma once

#include <cstdint>
#include <string>

namespace ce {

// Maps a port name of the device table ("COM2:"; any XXXn: name, letters
// in either case) to a host path ("/dev/ttyUSB0", "/dev/pts/3"). The path
// is opened by CreateFileW, not here, so it need not exist yet. Mapping a
// name again replaces its path for the next open; handles already open
// keep their line. False when the name is not of the form XXXn:, the path
// is empty, or the name belongs to another device of the table.
bool SetSerialPortPath(const std::string& portName, const std::string& hostPath);

// The mapped host path, empty when the name is not mapped.
std::string SerialPortPath(const std::string& portName);

// Removes every mapping (ResetPlatform does this too). Open handles stay
// usable until they are closed.
void ClearSerialPorts();

}  // namespace ce

namespace ce::test {

// Calls (WaitCommEvent, and ReadFile or WriteFile that wait for the line)
// blocked on ports of that name at this moment. A call counts from just
// before it blocks, after it has looked for buffered data and a pending
// SetCommMask, so once this is nonzero, what the test does next happens
// during the wait.
int SerialWaitsInProgress(const std::string& portName);

// System calls the serial driver has made since the process started:
// "sys.open", "sys.read", "sys.write", "sys.poll", "sys.ioctl" (the names
// under which FailCall can make them fail; "sys.ioctl" covers every
// terminal control request); and "sys.eventfd", the eventfd writes and
// reads that wake blocked calls, which cannot be made to fail. 0 for other
// names.
uint64_t SerialSyscallCount(const std::string& name);

}  // namespace ce::test
