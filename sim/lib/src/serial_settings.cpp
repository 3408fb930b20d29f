// What termios shows of a line, in plain numbers.
#include <termios.h>

#include <cstdio>
#include <optional>

#include "line_speed.h"
#include "sim/pty_link.h"

namespace sim {

SerialSettings ReadSerialSettings(int fd) {
    SerialSettings s;
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return s;
    // The kernel's own speed, which is also right for a rate that has no
    // Bxxx code (set with BOTHER); B0 reads as 0.
    const std::optional<unsigned> speed = LineSpeed(fd);
    if (!speed) return s;
    s.valid = true;
    s.baud = *speed;
    s.crtscts = (t.c_cflag & CRTSCTS) != 0;
    s.raw = (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0;
    switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
    }
    s.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return s;
}

std::string SerialSettings::ToString() const {
    if (!valid) return "unavailable";
    char text[96];
    std::snprintf(text, sizeof text, "baud=%u crtscts=%d raw=%d format=%u%c%u", baud, crtscts ? 1 : 0, raw ? 1 : 0,
                  dataBits, parity, stopBits);
    return text;
}

}  // namespace sim
