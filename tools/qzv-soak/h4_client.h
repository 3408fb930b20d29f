// The stack's side of qzv-host's H4 endpoint on a unix socket: whole
// packets out, whole packets (and what else the line carries) in.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "sim/h4.h"
#include "sim/unique_fd.h"

namespace qzv::soak {

class H4Client {
public:
    bool Connect(const std::string& path, std::string* pError);
    bool Send(const sim::Bytes& packet);
    // The next packet from the controller, waiting up to the limit.
    std::optional<sim::Bytes> Receive(std::chrono::milliseconds limit);

private:
    sim::UniqueFd m_fd;
    sim::H4Parser m_parser;
    std::deque<sim::Bytes> m_packets;
};

}  // namespace qzv::soak
