// Whether bytes make one whole H4 packet of a kind the host sends, as
// qzv-ctl write checks them before they reach the controller: a packet the
// controller cannot frame puts the link out of step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::host {

// Empty when the bytes are one command, ACL or SCO packet whose length
// field counts exactly the bytes after its header; else what is wrong.
std::string H4FramingFault(const std::vector<uint8_t>& packet);

}  // namespace qzv::host
