// Carries out control requests in-process through the platform API only,
// as any program of the device would: the stream device QZV1: (power
// requests, test mode, address text, raw packets) and named events.
// Events that a request touched stay open until the object goes, so the
// host holds them as a party would (a named event lives while a handle
// does).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ce/types.h"
#include "host/lib/ctl_protocol.h"

namespace qzv::host {

class CtlDevice {
public:
    CtlDevice() = default;
    ~CtlDevice();
    CtlDevice(const CtlDevice&) = delete;
    CtlDevice& operator=(const CtlDevice&) = delete;

    // Any thread; requests run one at a time.
    CtlReply Execute(const CtlRequest& request);

private:
    CtlReply Event(const CtlRequest& request);

    std::mutex m_mutex;
    std::map<std::string, HANDLE> m_events;  // name -> handle this object holds
};

}  // namespace qzv::host
