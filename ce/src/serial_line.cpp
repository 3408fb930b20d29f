// DCB to termios2. termios2 with BOTHER reaches any baud rate; the
// standard rates still use their Bxxx code so that drivers without
// arbitrary rates accept them. (The kernel's termbits clash with the C
// library's termios, so this file uses only the former.)
#include "serial_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "serial_sys.h"

namespace ce::detail::serial {
namespace {

struct BaudCode {
    DWORD dwRate;
    tcflag_t code;
};

const BaudCode kBaudCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Only exact matches use a code: 9600 gives B9600, while 250000 is not in the table and gives
// BOTHER, for which the kernel takes the number from c_ispeed and c_ospeed.
tcflag_t BaudFlag(DWORD dwRate)
{
    for (const auto& entry : kBaudCodes) {
        if (entry.dwRate == dwRate) {
            return entry.code;
        }
    }
    return BOTHER;
}

tcflag_t SizeFlag(BYTE bSize)
{
    switch (bSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    // CheckDcb lets only 5 to 8 through, so for a checked DCB this is 8.
    default: return CS8;
    }
}

tcflag_t ParityFlags(BYTE bParity)
{
    switch (bParity) {
    case ODDPARITY: return PARENB | PARODD;
    case EVENPARITY: return PARENB;
    // CMSPAR makes the parity bit constant: with PARODD it stays 1 (mark), without it 0 (space).
    case MARKPARITY: return PARENB | CMSPAR | PARODD;
    case SPACEPARITY: return PARENB | CMSPAR;
    default: return 0;
    }
}

// Either direction asked for turns on both, because CRTSCTS covers RTS and CTS together. ApplyDcb
// asks the same question to decide who drives RTS.
bool HardwareFlow(const DCB& dcb)
{
    return dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
}

// Raw mode (no line editing, no translation, no signals), then the DCB.
struct termios2 TermiosFor(const DCB& dcb)
{
    // The zeroed flags are what makes the mode raw: ICANON, ECHO, ISIG, OPOST and ICRNL are all
    // off. Code below only adds bits.
    struct termios2 t = {};
    // CREAD turns the receiver on; CLOCAL ignores carrier detect, so a three-wire cable works.
    t.c_cflag = CREAD | CLOCAL | SizeFlag(dcb.ByteSize) | ParityFlags(dcb.Parity) |
                BaudFlag(dcb.BaudRate);
    if (dcb.StopBits != ONESTOPBIT) {
        t.c_cflag |= CSTOPB;  // with 5 data bits the line makes it 1.5
    }
    if (HardwareFlow(dcb)) {
        t.c_cflag |= CRTSCTS;
    }
    if (dcb.fParity && dcb.Parity != NOPARITY) {
        // With neither IGNPAR nor PARMRK set, a byte that fails the check is read as 0 rather than
        // dropped.
        t.c_iflag |= INPCK;
    }
    if (dcb.fOutX) {
        // IXON lets a received XOFF stop our output; IXOFF below makes the tty send XOFF when its
        // input fills up.
        t.c_iflag |= IXON;
    }
    if (dcb.fInX) {
        t.c_iflag |= IXOFF;
    }
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    // One byte is enough to make the line readable, and no tty timer runs.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_ispeed = dcb.BaudRate;
    t.c_ospeed = dcb.BaudRate;
    return t;
}

// A device without modem lines (a pseudo-terminal, some adapters) answers
// ENOTTY or EINVAL; that is no error.
int SetModemLines(int fd, int bits, bool fOn)
{
    if (bits == 0) {
        return 0;
    }
    // TIOCMBIS and TIOCMBIC touch only the bits passed, so DTR and RTS can be set one at a time.
    if (SysIoctl(fd, fOn ? TIOCMBIS : TIOCMBIC, &bits) == 0 || errno == ENOTTY ||
        errno == EINVAL) {
        return 0;
    }
    return errno;
}

}  // namespace

DCB DefaultDcb()
{
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

DWORD CheckDcb(const DCB& dcb)
{
    const bool fSizeOk = dcb.ByteSize >= 5 && dcb.ByteSize <= 8;
    // CSTOPB means 1.5 stop bits at 5 data bits and 2 at any other size, so the pairs it cannot
    // express are refused: TWOSTOPBITS with 5, ONE5STOPBITS with 8.
    const bool fStopOk = dcb.StopBits <= TWOSTOPBITS &&
                         !(dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) &&
                         !(dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5);
    // Equal characters matter only while one of the two directions uses them; with both off, 0 and
    // 0 pass.
    const bool fXonOk = !(dcb.fOutX || dcb.fInX) || dcb.XonChar != dcb.XoffChar;
    if (dcb.BaudRate == 0 || !fSizeOk || dcb.Parity > SPACEPARITY || !fStopOk || !fXonOk) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

int ApplyDcb(int fd, const DCB& dcb, bool fPseudoTerminal)
{
    struct termios2 t = TermiosFor(dcb);
    if (SysIoctl(fd, TCSETS2, &t) != 0 && !(fPseudoTerminal && errno == EINVAL)) {
        return errno;
    }
    // Anything but DISABLE raises the line, so DTR_CONTROL_HANDSHAKE counts as on.
    int error = SetModemLines(fd, TIOCM_DTR, dcb.fDtrControl != DTR_CONTROL_DISABLE);
    if (error == 0 && !HardwareFlow(dcb)) {
        // Under RTS/CTS flow control the kernel drives RTS itself.
        error = SetModemLines(fd, TIOCM_RTS, dcb.fRtsControl != RTS_CONTROL_DISABLE);
    }
    return error;
}

int FlushLine(int fd, bool fInput, bool fOutput)
{
    // A purge that only aborts calls comes here with both false and must leave the queues alone.
    if (!fInput && !fOutput) {
        return 0;
    }
    const long queue = fInput && fOutput ? TCIOFLUSH : fInput ? TCIFLUSH : TCOFLUSH;
    // TCFLSH takes its argument by value.
    return SysIoctl(fd, TCFLSH, reinterpret_cast<void*>(queue)) == 0 ? 0 : errno;
}

bool IsPseudoTerminal(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    // On Linux, majors 136 to 143 are the slave ends, and 5:2 is the ptmx device behind a master.
    return (maj >= 136 && maj <= 143) || (maj == 5 && min == 2);
}

DWORD AnswerPowerRequest(DWORD dwCode, void* pOut, DWORD cbOut, DWORD* pdwState,
                         DWORD* pcbReturned)
{
    if (dwCode != IOCTL_POWER_SET && dwCode != IOCTL_POWER_GET) {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD dwState = 0;
    if (pOut == nullptr || cbOut < sizeof dwState) {
        return ERROR_INVALID_PARAMETER;
    }
    // pOut serves both ways: a set reads the wanted state from it, and both codes write the state
    // in force back to it.
    if (dwCode == IOCTL_POWER_SET) {
        std::memcpy(&dwState, pOut, sizeof dwState);
        // Checked before *pdwState is written, so a refused state leaves the old one in force.
        if (dwState > D4) {
            return ERROR_INVALID_PARAMETER;
        }
        *pdwState = dwState;
    }
    std::memcpy(pOut, pdwState, sizeof *pdwState);
    if (pcbReturned != nullptr) {
        *pcbReturned = sizeof *pdwState;
    }
    return ERROR_SUCCESS;
}

}  // namespace ce::detail::serial
