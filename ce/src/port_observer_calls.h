// Where the file and communications calls report serial traffic to the
// observers of ce/host/port_observer.h.
#pragma once

#include <cstddef>
#include <string>

#include "ce/comm.h"

namespace ce::detail {

// Cheap when nobody observes; check it before building the port's name.
bool PortObserved();
void ObservePortData(const std::string& port, bool fromLine, const void* pData, size_t cb);
void ObservePortSettings(const std::string& port, const DCB& dcb);

}  // namespace ce::detail
