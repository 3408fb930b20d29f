/*
 * Reads a tty's settings with the TCGETS2 ioctl and sorts its flag words into a LineView. If the
 * ioctl fails, the defaults come back with fOk false.
 */
#include "line_view.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serial_test {

LineView ViewLine(int fd)
{
    LineView view;
    struct termios2 t = {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        return view;
    }
    view.fOk = true;
    // termios2 holds the rate as a plain number, so 9600 reads as 9600.
    view.baud = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: view.dataBits = 5; break;
    case CS6: view.dataBits = 6; break;
    case CS7: view.dataBits = 7; break;
    default: view.dataBits = 8; break;
    }
    view.fParity = (t.c_cflag & PARENB) != 0;
    view.fOddParity = (t.c_cflag & PARODD) != 0;
    view.fStickParity = (t.c_cflag & CMSPAR) != 0;
    view.fTwoStopBits = (t.c_cflag & CSTOPB) != 0;
    view.fHardwareFlow = (t.c_cflag & CRTSCTS) != 0;
    view.fSoftwareFlowOut = (t.c_iflag & IXON) != 0;
    view.fSoftwareFlowIn = (t.c_iflag & IXOFF) != 0;
    // One flag left set, such as ICRNL, is enough to make this false.
    view.fRaw = (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 && (t.c_oflag & OPOST) == 0 &&
                (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
    return view;
}

}  // namespace serial_test
