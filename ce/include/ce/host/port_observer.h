// What crosses the serial ports, for a host program's capture: the bytes
// that ReadFile and WriteFile move on a serial port handle, and the line
// settings that SetCommState applies. The driver is not aware of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ce/comm.h"

namespace ce {

struct PortData {
    const char* pszPort;  // the device name, "COM2:"
    bool fromLine;        // true: read from the line; false: written to it
    const uint8_t* pData;
    size_t cb;
};

struct PortSettings {
    const char* pszPort;
    DCB dcb;  // as applied (only successful calls are reported)
};

// While an object lives, its listeners are called for every successful
// read or write with at least one byte and every successful SetCommState,
// on the calling thread, one call at a time across all ports. Once the
// destructor has returned, no listener runs again. Listeners must not
// call the serial port API.
class PortObserver {
public:
    PortObserver(std::function<void(const PortData&)> onData,
                 std::function<void(const PortSettings&)> onSettings);
    ~PortObserver();
    PortObserver(const PortObserver&) = delete;
    PortObserver& operator=(const PortObserver&) = delete;

private:
    uint64_t m_id;
};

}  // namespace ce
