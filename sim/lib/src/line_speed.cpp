// The C library's cfgetospeed only knows the Bxxx codes: a rate set with
// BOTHER (any rate without a code) reads there as BOTHER, not as a speed.
// (The kernel's termbits clash with <termios.h>, so this file has its own.)
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "line_speed.h"

namespace sim {

std::optional<unsigned> LineSpeed(int fd) {
    struct termios2 t = {};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    return static_cast<unsigned>(t.c_ospeed);
}

}  // namespace sim
