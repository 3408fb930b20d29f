// The output speed of a tty as the kernel keeps it (termios2).
#pragma once

#include <optional>

namespace sim {

// Bits per second, right for any rate, with or without a Bxxx code; 0 for
// B0; nullopt when the descriptor is no tty.
std::optional<unsigned> LineSpeed(int fd);

}  // namespace sim
