// The settings a tty is in, read with the kernel's own termios (a file of
// its own: those declarations clash with the C library's).
#pragma once

namespace serial_test {

struct LineView {
    bool fOk = false;
    unsigned baud = 0;
    int dataBits = 0;
    bool fParity = false;
    bool fOddParity = false;
    bool fStickParity = false;  // mark or space
    bool fTwoStopBits = false;
    bool fHardwareFlow = false;
    bool fSoftwareFlowOut = false;
    bool fSoftwareFlowIn = false;
    bool fRaw = false;  // no echo, no line editing, no translation
};

LineView ViewLine(int fd);

}  // namespace serial_test
