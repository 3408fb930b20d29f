#include "sim/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sim {
namespace {

template <class Put>
bool PutAll(const uint8_t* pb, size_t cb, Put put)
{
    size_t done = 0;
    while (done < cb) {
        const ssize_t n = put(pb + done, cb - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const uint8_t* pb, size_t cb)
{
    return PutAll(pb, cb, [fd](const uint8_t* p, size_t n) { return ::write(fd, p, n); });
}

bool SendAll(int fd, const uint8_t* pb, size_t cb)
{
    return PutAll(pb, cb, [fd](const uint8_t* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

}  // namespace sim
