// Mapping port names to host paths, and opening them.
#include <cstdio>

#include "ce/host/devices.h"
#include "serial_fixture.h"

namespace serial_test {
namespace {

using SerialOpenTest = SerialTest;

// Checks how port names map to host paths and which opens may hold a port together. The fixture
// hands each SerialOpenTest a COM7: already open without sharing, so a test that needs another
// state closes m_hPort first and stores the new handle there for TearDown. The parameterised suite
// at the end has its own fixture and tries paths that cannot be opened as a port.
TEST_F(SerialOpenTest, APortIsHeldExclusivelyByAnOpenWithoutSharing)
{
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(kPort));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // Offering to share does not help, because the handle already open allows none.
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(kPort, FILE_SHARE_READ | FILE_SHARE_WRITE));

    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = OpenPort(kPort);
    EXPECT_NE(INVALID_HANDLE_VALUE, m_hPort) << "closing gives the port back at once";
}

TEST_F(SerialOpenTest, SharedOpensCoexistButKeepAnExclusiveOpenOut)
{
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = OpenPort(kPort, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, m_hPort);
    const HANDLE hSecond = OpenPort(kPort, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(INVALID_HANDLE_VALUE, hSecond);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(kPort));
    CloseHandle(hSecond);
}

TEST_F(SerialOpenTest, NamesAreCaseBlindAndPathsCanBeReadBack)
{
    EXPECT_EQ(m_pty.SlavePath(), ce::SerialPortPath("com7:"));
    // The path is not looked up when it is mapped; a missing file shows only when the port is
    // opened.
    EXPECT_TRUE(ce::SetSerialPortPath("com3:", "/dev/null-not-there"));
    EXPECT_EQ("/dev/null-not-there", ce::SerialPortPath("COM3:"));
    EXPECT_EQ("", ce::SerialPortPath("COM4:"));
}

TEST_F(SerialOpenTest, BadNamesAndPathsAreRefused)
{
    // The accepted form is COM, one digit and a colon. "COM10:" has a digit too many, "COM2" lacks
    // the colon, and "C0M2:" has a zero in place of the letter O.
    for (const char* pszName : {"", "COM", "COM2", "COM10:", "CO2:", "C0M2:", "COM2:x"}) {
        EXPECT_FALSE(ce::SetSerialPortPath(pszName, m_pty.SlavePath())) << pszName;
    }
    EXPECT_FALSE(ce::SetSerialPortPath("COM5:", ""));
}

TEST_F(SerialOpenTest, ANameOfAnotherDeviceIsNotTaken)
{
    ASSERT_TRUE(ce::RegisterDevice("BTD0:", std::make_shared<ce::StreamDriver>()));
    EXPECT_FALSE(ce::SetSerialPortPath("BTD0:", m_pty.SlavePath()));
}

TEST_F(SerialOpenTest, RemappingChangesThePathOfTheNextOpen)
{
    Pty other;
    ASSERT_TRUE(ce::SetSerialPortPath("COM7:", other.SlavePath()));
    // The open handle holds the port exclusively, so it must go before the new path can be tried.
    ASSERT_TRUE(CloseHandle(m_hPort));
    m_hPort = OpenPort(kPort);
    ASSERT_NE(INVALID_HANDLE_VALUE, m_hPort);
    // Set again for the new open, so that Read(8) returns with the three bytes there are instead
    // of waiting for eight.
    SetTimeouts(DriverTimeouts());
    other.Send("new");
    EXPECT_EQ("new", Read(8));
}

TEST_F(SerialOpenTest, ClearingAndResettingForgetTheMappings)
{
    ce::ClearSerialPorts();
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(u"COM7:", FILE_SHARE_READ));
    // The old handle still holds COM7: exclusively, yet the error is about the missing mapping,
    // not about access.
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEV_NOT_EXIST), GetLastError());
    EXPECT_TRUE(SetCommMask(m_hPort, EV_RXCHAR)) << "an open handle stays usable";

    ASSERT_TRUE(ce::SetSerialPortPath("COM6:", m_pty.SlavePath()));
    ce::test::ResetPlatform();
    EXPECT_EQ("", ce::SerialPortPath("COM6:"));
}

struct OpenFailure {
    const char* pszName;
    std::string (*path)();
    DWORD dwError;
};

// Has no pseudo-terminal and no open port, since each case maps and opens COM9: itself.
class SerialOpenFailureTest : public ::testing::TestWithParam<OpenFailure> {
protected:
    void SetUp() override { ce::test::ResetPlatform(); }
    void TearDown() override { ce::test::ResetPlatform(); }
};

TEST_P(SerialOpenFailureTest, FailsWithTheReason)
{
    ASSERT_TRUE(ce::SetSerialPortPath("COM9:", GetParam().path()));
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"COM9:", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(GetParam().dwError, GetLastError());
    // A failed open does not hold the port.
    ASSERT_TRUE(ce::SetSerialPortPath("COM9:", "/dev/ptmx"));
    // Opened again without sharing, so a hold left by the failed open would make this one fail.
    // /dev/ptmx is a terminal device that can be opened without any setup.
    const HANDLE h =
        CreateFileW(u"COM9:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
}

// The missing path fails in the open itself; /dev/null does open, but is refused because it is not
// a terminal.
INSTANTIATE_TEST_SUITE_P(
    Paths, SerialOpenFailureTest,
    ::testing::Values(
        OpenFailure{"Missing", [] { return std::string("/dev/qzv-no-such-tty"); },
                    static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
        OpenFailure{"NotATty", [] { return std::string("/dev/null"); },
                    static_cast<DWORD>(ERROR_NOT_SUPPORTED)}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace serial_test
