// Whole buffers onto a blocking descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// write() until every byte is out; false on an error or a zero write.
bool WriteAll(int fd, const uint8_t* pb, size_t cb);
// The same through send(MSG_NOSIGNAL): a socket whose peer has gone fails
// instead of raising SIGPIPE.
bool SendAll(int fd, const uint8_t* pb, size_t cb);

}  // namespace sim
