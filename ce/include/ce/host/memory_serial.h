// An in-memory serial port: a device a test or a fuzzer registers under a
// port name ("COM2:") instead of mapping the name to a tty. The driver's
// side behaves as a port on a pseudo-terminal does (time-outs, one-byte
// reads, WaitCommEvent with EV_RXCHAR, SetCommMask ending a wait and never
// losing that wake-up, purge, CloseHandle ending a blocked call), without
// a system call or a thread of its own, so a test can run thousands of
// connections a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/comm.h"
#include "ce/types.h"

namespace ce {

// The controller's end of the line. Any thread may call any method.
class MemorySerialLine {
public:
    virtual ~MemorySerialLine() = default;

    // Bytes for the driver's side to read, after those still queued.
    virtual void Feed(const uint8_t* pb, size_t cb) = 0;
    void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), bytes.size()); }
    // Bytes queued that the driver's side has not read yet.
    virtual size_t Unread() const = 0;

    // Everything the driver's side wrote since the last call.
    virtual std::vector<uint8_t> TakeWritten() = 0;
    // Called with each write, on the writer's thread, after the bytes are
    // kept (an answering controller may Feed from it). Null removes it.
    virtual void OnWrite(std::function<void(const uint8_t* pb, size_t cb)> handler) = 0;

    // Calls of the driver's side blocked on the line right now (reads and
    // WaitCommEvent): once nonzero, what the test does next happens during
    // the wait.
    virtual int WaitsInProgress() const = 0;
    // True while a call of the driver's side is blocked on the line without
    // a time-out and has seen everything that could end it: nothing but a
    // Feed (or a SetCommMask, purge or close on the driver's side) will.
    // Unlike WaitsInProgress, a call already woken but not yet running
    // does not count.
    virtual bool WaitsForInput() const = 0;
    // Handles open on the line.
    virtual int OpenHandles() const = 0;
    // The settings last put into effect by SetCommState.
    virtual DCB State() const = 0;
};

// Registers the device; every open of the name reaches the same line. Null
// when the name is not of the form XXXn: or is taken. ResetPlatform
// unregisters it; handles open until then keep working.
std::shared_ptr<MemorySerialLine> RegisterMemorySerialPort(const std::string& portName);
bool UnregisterMemorySerialPort(const std::string& portName);

}  // namespace ce
