// The line settings of a serial port: a DCB checked and put into the tty's
// termios (raw mode always), the modem lines, flushing.
#pragma once

#include <windows.h>

namespace ce::detail::serial {

// What a freshly opened port reports: 9600 baud, 8N1, binary, DTR and RTS
// on, no flow control.
DCB DefaultDcb();

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for contents no line can have:
// baud rate 0, ByteSize outside 5..8, unknown Parity or StopBits, 1.5 stop
// bits with more than 5 data bits, 2 stop bits with 5, XON equal to XOFF
// while software flow control is on. DCBlength is not looked at.
DWORD CheckDcb(const DCB& dcb);

// Puts a checked DCB into effect. 0 or the errno of the failing call. A
// pseudo-terminal that refuses a setting (EINVAL) is not an error: the
// port keeps reporting what was asked. Modem lines are set where the
// device has them. In effect: BaudRate, ByteSize, Parity (fParity turns on
// input parity checks), StopBits, RTS/CTS flow (fOutxCtsFlow or
// RTS_CONTROL_HANDSHAKE), XON/XOFF (fOutX, fInX with XonChar, XoffChar),
// DTR and RTS levels. The rest (DSR flow, XonLim, XoffLim, error and
// event characters, fAbortOnError) has no counterpart on a tty and is only
// kept.
int ApplyDcb(int fd, const DCB& dcb, bool fPseudoTerminal);

// Discards what the kernel holds for the line; 0 or errno.
int FlushLine(int fd, bool fInput, bool fOutput);

// A port's answer to IOCTL_POWER_SET and IOCTL_POWER_GET. The line has no
// power of its own: a state set is recorded in *pdwState and handed back as
// the one in force. ERROR_SUCCESS; ERROR_NOT_SUPPORTED for any other code;
// ERROR_INVALID_PARAMETER for a missing or short buffer or a state past D4.
DWORD AnswerPowerRequest(DWORD dwCode, void* pOut, DWORD cbOut, DWORD* pdwState,
                         DWORD* pcbReturned);

// True for either end of a Unix98 pseudo-terminal.
bool IsPseudoTerminal(int fd);

}  // namespace ce::detail::serial
