// Line settings (DCB), time-outs, event mask and power requests of a port.
#include "line_view.h"
#include "serial_fixture.h"
#include "support/case_name.h"

namespace serial_test {
namespace {

// The DCB the driver puts on its port at open.
DCB DriverDcb(DWORD dwBaud)
{
    // Zeroed first so that the reserved and unset fields have known values: SameDcb compares whole
    // structures, and garbage in any of them would make equal settings differ.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = dwBaud;
    // 0x6015 is fBinary (0x0001), fOutxCtsFlow (0x0004), DTR_CONTROL_ENABLE (0x0010),
    // RTS_CONTROL_HANDSHAKE (0x2000) and fAbortOnError (0x4000): RTS/CTS flow control both ways,
    // no XON/XOFF.
    SetFlags(dcb, 0x00006015);
    dcb.XonLim = 3000;
    dcb.XoffLim = 9000;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Every byte counts, DCBlength and the reserved words too. A DCB compared with State() must
// therefore carry the length 28 that the port reports, as those from DriverDcb do.
bool SameDcb(const DCB& a, const DCB& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

using SerialStateTest = SerialTest;

TEST_F(SerialStateTest, AFreshPortIsRaw9600EightNOne)
{
    const DCB dcb = State();
    EXPECT_EQ(sizeof(DCB), dcb.DCBlength);
    EXPECT_EQ(9600u, dcb.BaudRate);
    EXPECT_EQ(8, dcb.ByteSize);
    EXPECT_EQ(NOPARITY, dcb.Parity);
    EXPECT_EQ(ONESTOPBIT, dcb.StopBits);
    EXPECT_EQ(1u, dcb.fBinary);
    // Terminal settings belong to the terminal and not to a descriptor, so the test's own slave
    // end shows what the port did to the line, where State() tells only what the port reports.
    const LineView line = ViewLine(m_pty.Slave());
    ASSERT_TRUE(line.fOk);
    EXPECT_TRUE(line.fRaw);
    EXPECT_EQ(9600u, line.baud);
    EXPECT_FALSE(line.fHardwareFlow);
}

class SerialBaudTest : public SerialTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(SerialBaudTest, TheDriversSettingsComeBackAndReachTheLine)
{
    DCB dcb = DriverDcb(GetParam());
    ASSERT_TRUE(SetCommState(m_hPort, &dcb)) << GetLastError();
    EXPECT_TRUE(SameDcb(dcb, State()));
    const LineView line = ViewLine(m_pty.Slave());
    ASSERT_TRUE(line.fOk);
    EXPECT_EQ(GetParam(), line.baud);
    EXPECT_EQ(8, line.dataBits);
    EXPECT_FALSE(line.fParity);
    EXPECT_FALSE(line.fTwoStopBits);
    EXPECT_TRUE(line.fHardwareFlow);
    EXPECT_FALSE(line.fSoftwareFlowOut);
    EXPECT_FALSE(line.fSoftwareFlowIn);
    EXPECT_TRUE(line.fRaw);
}

// 1234567 has no B constant in termios, unlike the other five, so it passes only if the rate
// reaches the line as a plain number and is not rounded to a standard one.
INSTANTIATE_TEST_SUITE_P(Rates, SerialBaudTest,
                         ::testing::Values(9600u, 115200u, 921600u, 3000000u, 4000000u,
                                           1234567u),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return "Baud" + std::to_string(info.param);
                         });

TEST_F(SerialStateTest, FlowControlFollowsTheFlagBitsTheScriptRunnerFlips)
{
    DCB dcb = DriverDcb(115200);
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));

    // Mode 0: clear 0x2004, set 0x1000: no CTS flow, RTS just on.
    dcb = State();
    // 0x6015 without 0x2004 is 0x4011, and with 0x1000 it is 0x5011. Clearing comes first because
    // fRtsControl is a two-bit field (bits 12 and 13): 0x1000 on top of 0x2000 would give 3,
    // RTS_CONTROL_TOGGLE, not RTS_CONTROL_ENABLE.
    SetFlags(dcb, (GetFlags(dcb) & ~0x2004u) | 0x1000u);
    dcb.BaudRate = 921600;
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    DCB got = State();
    EXPECT_EQ(0x00005011u, GetFlags(got));
    EXPECT_EQ(0u, got.fOutxCtsFlow);
    EXPECT_EQ(static_cast<DWORD>(RTS_CONTROL_ENABLE), got.fRtsControl);
    EXPECT_EQ(921600u, got.BaudRate);
    EXPECT_FALSE(ViewLine(m_pty.Slave()).fHardwareFlow);

    // Mode 1: clear 0x1000, set 0x2004: back to RTS/CTS.
    SetFlags(got, (GetFlags(got) & ~0x1000u) | 0x2004u);
    // 0x5011 without 0x1000 is 0x4011, and with 0x2004 it is 0x6015, the word DriverDcb began
    // with.
    ASSERT_TRUE(SetCommState(m_hPort, &got));
    EXPECT_EQ(0x00006015u, GetFlags(State()));
    EXPECT_TRUE(ViewLine(m_pty.Slave()).fHardwareFlow);
}

// Each named flag, set alone, lands on the target's bit of the flags word,
// and the port hands it back the same way.
struct FlagBit {
    const char* pszName;
    void (*set)(DCB&);
    DWORD dwBits;
};

class SerialFlagBitTest : public SerialTest, public ::testing::WithParamInterface<FlagBit> {};

TEST_P(SerialFlagBitTest, LiesAtTheTargetsBitAndComesBack)
{
    DCB dcb = DriverDcb(115200);
    // Drops the 0x6015 of DriverDcb, so the word holds just the flag under test. Even fBinary is
    // off in all cases but its own, and the port still has to accept the DCB.
    SetFlags(dcb, 0);
    GetParam().set(dcb);
    // Checked before the port sees the DCB: a failure here means the bit-field layout differs from
    // the target's, a failure after SetCommState means the port changed the word.
    EXPECT_EQ(GetParam().dwBits, GetFlags(dcb));
    ASSERT_TRUE(SetCommState(m_hPort, &dcb)) << GetLastError();
    EXPECT_EQ(GetParam().dwBits, GetFlags(State()));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SerialFlagBitTest,
    ::testing::Values(
        FlagBit{"Binary", [](DCB& d) { d.fBinary = 1; }, 0x0001},
        FlagBit{"Parity", [](DCB& d) { d.fParity = 1; }, 0x0002},
        FlagBit{"OutxCtsFlow", [](DCB& d) { d.fOutxCtsFlow = 1; }, 0x0004},
        FlagBit{"OutxDsrFlow", [](DCB& d) { d.fOutxDsrFlow = 1; }, 0x0008},
        FlagBit{"DtrEnable", [](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, 0x0010},
        FlagBit{"DtrHandshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, 0x0020},
        FlagBit{"DsrSensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, 0x0040},
        FlagBit{"TXContinueOnXoff", [](DCB& d) { d.fTXContinueOnXoff = 1; }, 0x0080},
        FlagBit{"OutX", [](DCB& d) { d.fOutX = 1; }, 0x0100},
        FlagBit{"InX", [](DCB& d) { d.fInX = 1; }, 0x0200},
        FlagBit{"ErrorChar", [](DCB& d) { d.fErrorChar = 1; }, 0x0400},
        FlagBit{"Null", [](DCB& d) { d.fNull = 1; }, 0x0800},
        FlagBit{"RtsEnable", [](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 0x1000},
        FlagBit{"RtsHandshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, 0x2000},
        FlagBit{"AbortOnError", [](DCB& d) { d.fAbortOnError = 1; }, 0x4000}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct Framing {
    BYTE bSize;
    BYTE bParity;
    BYTE bStop;
    // Mark and space are stick parity on a Linux terminal, and the odd flag tells them apart: mark
    // is odd and stick, space is stick alone. fTwoStop is also true for 1.5 stop bits, as the line
    // has one flag for anything above one stop bit.
    bool fOdd, fStick, fTwoStop;  // what the line shows
};

class SerialFramingTest : public SerialTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(SerialFramingTest, DataBitsParityAndStopBitsAreKeptAndReachTheLine)
{
    const Framing& f = GetParam();
    DCB dcb = DriverDcb(115200);
    dcb.ByteSize = f.bSize;
    dcb.Parity = f.bParity;
    dcb.StopBits = f.bStop;
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    // The port must hand back its own record of the DCB: read from the pseudo-terminal, 7 bits
    // with even parity would come back as 8 without.
    EXPECT_TRUE(SameDcb(dcb, State()));
    // A pseudo-terminal forces 8 data bits without parity; the rest of
    // the framing shows on it.
    const LineView line = ViewLine(m_pty.Slave());
    EXPECT_EQ(f.fOdd, line.fOddParity);
    EXPECT_EQ(f.fStick, line.fStickParity);
    EXPECT_EQ(f.fTwoStop, line.fTwoStopBits);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SerialFramingTest,
    ::testing::Values(Framing{8, NOPARITY, ONESTOPBIT, false, false, false},
                      Framing{7, EVENPARITY, ONESTOPBIT, false, false, false},
                      Framing{7, ODDPARITY, TWOSTOPBITS, true, false, true},
                      Framing{6, MARKPARITY, ONESTOPBIT, true, true, false},
                      Framing{8, SPACEPARITY, ONESTOPBIT, false, true, false},
                      Framing{5, NOPARITY, ONE5STOPBITS, false, false, true}),
    [](const ::testing::TestParamInfo<Framing>& info) {
        const BYTE bStop = info.param.bStop;
        // NOPARITY to SPACEPARITY are 0 to 4 and index the letters, so 7, ODDPARITY, TWOSTOPBITS
        // gives 7O2 and 5, NOPARITY, ONE5STOPBITS gives 5N1_5. The underscore stands for the
        // point, which a test name may not contain.
        return std::to_string(info.param.bSize) + "NOEMS"[info.param.bParity % 5] +
               (bStop == ONESTOPBIT ? "1" : bStop == ONE5STOPBITS ? "1_5" : "2");
    });

TEST_F(SerialStateTest, SoftwareFlowControlUsesTheDcbCharacters)
{
    DCB dcb = DriverDcb(115200);
    dcb.fOutX = 1;
    dcb.fInX = 1;
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    const LineView line = ViewLine(m_pty.Slave());
    EXPECT_TRUE(line.fSoftwareFlowOut);
    EXPECT_TRUE(line.fSoftwareFlowIn);
}

struct BadDcb {
    const char* pszName;
    void (*spoil)(DCB&);
};

class SerialBadDcbTest : public SerialTest, public ::testing::WithParamInterface<BadDcb> {};

TEST_P(SerialBadDcbTest, IsRefusedAndChangesNothing)
{
    // 115200 differs from the 9600 of a fresh port, so a refused call that fell back to the
    // defaults would be noticed as well as one that applied the bad values.
    DCB good = DriverDcb(115200);
    ASSERT_TRUE(SetCommState(m_hPort, &good));
    DCB bad = good;
    GetParam().spoil(bad);
    EXPECT_FALSE(SetCommState(m_hPort, &bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Both the stored DCB and the line must keep the good settings, so the port has to check a DCB
    // completely before it applies any of it.
    EXPECT_TRUE(SameDcb(good, State()));
    EXPECT_EQ(115200u, ViewLine(m_pty.Slave()).baud);
}

// Sizes, parity and stop codes lie just outside the accepted 5 to 8, 0 to 4 and 0 to 2. The last
// three cases combine valid values badly: 1.5 stop bits, for one, go with 5 data bits and not with
// the 8 of the base DCB.
INSTANTIATE_TEST_SUITE_P(
    Contents, SerialBadDcbTest,
    ::testing::Values(BadDcb{"Baud0", [](DCB& d) { d.BaudRate = 0; }},
                      BadDcb{"Size4", [](DCB& d) { d.ByteSize = 4; }},
                      BadDcb{"Size9", [](DCB& d) { d.ByteSize = 9; }},
                      BadDcb{"Parity5", [](DCB& d) { d.Parity = 5; }},
                      BadDcb{"Stop3", [](DCB& d) { d.StopBits = 3; }},
                      BadDcb{"OneAndHalfWith8", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
                      BadDcb{"TwoWith5",
                             [](DCB& d) {
                                 d.ByteSize = 5;
                                 d.StopBits = TWOSTOPBITS;
                             }},
                      BadDcb{"XonIsXoff",
                             [](DCB& d) {
                                 d.fOutX = 1;
                                 d.XoffChar = d.XonChar;
                             }}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SerialStateTest, AnyDcbLengthIsAcceptedAndReportedAs28)
{
    DCB dcb = DriverDcb(57600);
    dcb.DCBlength = 0;
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    // The port reports the real size whatever length the caller gave. SameDcb would not do here,
    // as the lengths 0 and 28 differ.
    EXPECT_EQ(28u, State().DCBlength);
    EXPECT_EQ(57600u, State().BaudRate);
}

TEST_F(SerialStateTest, NullPointersAreRefused)
{
    EXPECT_FALSE(GetCommState(m_hPort, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(SetCommState(m_hPort, nullptr));
    EXPECT_FALSE(SetCommTimeouts(m_hPort, nullptr));
    EXPECT_FALSE(GetCommTimeouts(m_hPort, nullptr));
    EXPECT_FALSE(GetCommMask(m_hPort, nullptr));
    EXPECT_FALSE(WaitCommEvent(m_hPort, nullptr, nullptr));
}

TEST_F(SerialStateTest, TimeoutsAndMaskComeBackAsSet)
{
    // Five different values, so that two fields swapped on the way would show. The call gets a
    // copy, and the comparison uses the original, which the call cannot have touched.
    const COMMTIMEOUTS set{1, 2, 3, 4, 5};
    COMMTIMEOUTS copy = set;
    ASSERT_TRUE(SetCommTimeouts(m_hPort, &copy));
    COMMTIMEOUTS got = {};
    ASSERT_TRUE(GetCommTimeouts(m_hPort, &got));
    EXPECT_EQ(0, std::memcmp(&set, &got, sizeof set));

    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR | EV_CTS));
    DWORD dwMask = 0;
    ASSERT_TRUE(GetCommMask(m_hPort, &dwMask));
    EXPECT_EQ(EV_RXCHAR | EV_CTS, dwMask);
}

TEST_F(SerialStateTest, PurgeTakesOnlyTheFourFlags)
{
    EXPECT_TRUE(PurgeComm(m_hPort, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    // The four flags are 1, 2, 4 and 8, so 0x10 is the first bit outside them.
    EXPECT_FALSE(PurgeComm(m_hPort, 0x10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SerialStateTest, PowerRequestsAreAcceptedAndRecorded)
{
    DWORD dwState = D3;
    // IOCTL_POWER_SET takes the requested state through the output buffer; the input buffer stays
    // empty.
    EXPECT_TRUE(DeviceIoControl(m_hPort, IOCTL_POWER_SET, nullptr, 0, &dwState, sizeof dwState,
                                nullptr, nullptr));
    DWORD dwGot = 0xFF;
    DWORD cbReturned = 0;
    EXPECT_TRUE(DeviceIoControl(m_hPort, IOCTL_POWER_GET, nullptr, 0, &dwGot, sizeof dwGot,
                                &cbReturned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(D3), dwGot);
    EXPECT_EQ(4u, cbReturned);

    dwState = D0;
    EXPECT_TRUE(DeviceIoControl(m_hPort, IOCTL_POWER_SET, nullptr, 0, &dwState, sizeof dwState,
                                nullptr, nullptr));
}

TEST_F(SerialStateTest, BadPowerRequestsAndOtherCodesAreRefused)
{
    // D0 to D4 are 0 to 4, so 5 is the first value past the power states.
    DWORD dwState = 5;
    EXPECT_FALSE(DeviceIoControl(m_hPort, IOCTL_POWER_SET, nullptr, 0, &dwState, sizeof dwState,
                                 nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // A valid state again, so that the length of 2, too short for a DWORD, is the only thing
    // wrong.
    dwState = D0;
    EXPECT_FALSE(DeviceIoControl(m_hPort, IOCTL_POWER_SET, nullptr, 0, &dwState, 2, nullptr,
                                 nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(DeviceIoControl(m_hPort, IOCTL_POWER_CAPABILITIES, nullptr, 0, &dwState,
                                 sizeof dwState, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

TEST_F(SerialStateTest, CommCallsOnOtherHandlesFailWithInvalidHandle)
{
    // Created while the port is still open, so it cannot have the same value as hClosed.
    const HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, hEvent);
    const HANDLE hClosed = m_hPort;
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = INVALID_HANDLE_VALUE;
    for (HANDLE h : {hEvent, hClosed, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        DCB dcb = {};
        DWORD dw = 0;
        COMMTIMEOUTS t = {};
        // Clears the error left by the previous round, so the first check sees only what
        // GetCommState sets.
        SetLastError(0);
        EXPECT_FALSE(GetCommState(h, &dcb));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        EXPECT_FALSE(SetCommState(h, &dcb));
        EXPECT_FALSE(GetCommTimeouts(h, &t));
        EXPECT_FALSE(SetCommTimeouts(h, &t));
        EXPECT_FALSE(PurgeComm(h, 0));
        EXPECT_FALSE(SetCommMask(h, 0));
        EXPECT_FALSE(GetCommMask(h, &dw));
        EXPECT_FALSE(WaitCommEvent(h, &dw, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    CloseHandle(hEvent);
}

}  // namespace
}  // namespace serial_test
