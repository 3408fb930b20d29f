// What termios shows of a line, in plain numbers.
#include <termios.h>

#include <cstdio>

#include "sim/pty_link.h"

namespace sim {
namespace {

struct SpeedRow {
    speed_t code;
    unsigned baud;
};

constexpr SpeedRow kSpeeds[] = {
    {B0, 0},          {B50, 50},        {B75, 75},          {B110, 110},        {B134, 134},
    {B150, 150},      {B200, 200},      {B300, 300},        {B600, 600},        {B1200, 1200},
    {B1800, 1800},    {B2400, 2400},    {B4800, 4800},      {B9600, 9600},      {B19200, 19200},
    {B38400, 38400},  {B57600, 57600},  {B115200, 115200},  {B230400, 230400},  {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

unsigned BaudOf(speed_t code) {
    for (const SpeedRow& row : kSpeeds) {
        if (row.code == code) return row.baud;
    }
    return 0;
}

}  // namespace

SerialSettings ReadSerialSettings(int fd) {
    SerialSettings s;
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return s;
    s.valid = true;
    s.baud = BaudOf(cfgetospeed(&t));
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
