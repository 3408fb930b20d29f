// qzv-ctl's end of the control channel: one request line to the host's
// socket, its one reply line back.
#pragma once

#include <string>

#include "host/lib/ctl_protocol.h"

namespace qzv::ctl {

enum class CallResult {
    kReplied,  // *pReply holds the host's reply
    kNoHost,   // nothing listens on the path
    kDenied,   // the socket is not open to this user
    kBroken,   // the channel failed, or the reply was no reply
};

// *pError says what went wrong unless the host replied.
CallResult Call(const std::string& path, const std::string& requestLine, host::CtlReply* pReply,
                std::string* pError);

}  // namespace qzv::ctl
