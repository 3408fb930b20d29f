// Failing system calls under the port and failing API calls, on purpose;
// and what the journal records of the port's calls.
#include <cerrno>

#include "line_view.h"
#include "serial_fixture.h"

namespace serial_test {
namespace {

// Arms single failures with FailCall and checks which error the port's API reports and that the
// port still works afterwards. One parameterised suite fails the system calls beneath the API,
// under "sys." names; the other fails the API functions by their own names. Both first use up the
// wake-up that SetCommMask leaves, then arm the fault, make the call and try the port again. The
// last test compares the journal's text for the settings calls.
class SerialFaultTest : public SerialTest {
protected:
    void TearDown() override
    {
        // Faults are cleared first because the base class closes the port, and a fault still armed
        // could hit that close.
        ce::test::ClearFaults();
        SerialTest::TearDown();
    }
};

// The errno value in error is what the call named by pszOp fails with; dwExpected is the Win32
// error the caller must then see.
struct SysFault {
    const char* pszName;
    const char* pszOp;
    int error;
    BOOL (*call)(HANDLE h, Pty& pty);
    DWORD dwExpected;
};

BOOL ReadAvailable(HANDLE h, Pty& pty)
{
    // Send returns once the byte has reached the slave side, so the read has something to fetch.
    pty.Send("r");
    char c = 0;
    DWORD cb = 0;
    return ReadFile(h, &c, 1, &cb, nullptr);
}

BOOL WriteSome(HANDLE h, Pty&)
{
    DWORD cb = 0;
    return WriteFile(h, "w", 1, &cb, nullptr);
}

BOOL WaitForData(HANDLE h, Pty& pty)
{
    // The byte ends the wait on the second, unfaulted call, which would otherwise block. The
    // caller must have set EV_RXCHAR in the mask.
    pty.Send("w");
    DWORD dwMask = 0;
    return WaitCommEvent(h, &dwMask, nullptr);
}

BOOL SetState(HANDLE h, Pty&)
{
    DCB dcb = {};
    // The test arms one ioctl failure, which has to land in SetCommState; this works as long as
    // GetCommState makes no faultable ioctl itself.
    GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    return SetCommState(h, &dcb);
}

BOOL Purge(HANDLE h, Pty&)
{
    return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

class SerialSysFaultTest : public SerialFaultTest, public ::testing::WithParamInterface<SysFault> {};

TEST_P(SerialSysFaultTest, TheCallFailsWithTheErrorOfTheSystemCall)
{
    const SysFault& fault = GetParam();
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    DWORD dwMask = 0;
    // This wait returns without data because setting the mask left a wake-up. Were it still
    // pending, WaitForData could return on it instead of reaching the failing poll.
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));  // no wake-up pending now
    ce::test::FailCall(fault.pszOp, 1, static_cast<DWORD>(fault.error));
    SetLastError(0);
    EXPECT_FALSE(fault.call(m_hPort, m_pty));
    EXPECT_EQ(fault.dwExpected, GetLastError());
    // The fault was one call; the next one works.
    EXPECT_TRUE(fault.call(m_hPort, m_pty)) << GetLastError();
}

// EBADF and ENOMEM have Win32 errors of their own, while ENOSPC and EIO both come out as
// ERROR_GEN_FAILURE.
INSTANTIATE_TEST_SUITE_P(
    Calls, SerialSysFaultTest,
    ::testing::Values(
        SysFault{"Read", "sys.read", EBADF, ReadAvailable, static_cast<DWORD>(ERROR_INVALID_HANDLE)},
        SysFault{"Write", "sys.write", ENOSPC, WriteSome, static_cast<DWORD>(ERROR_GEN_FAILURE)},
        SysFault{"Wait", "sys.poll", ENOMEM, WaitForData, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)},
        SysFault{"SetState", "sys.ioctl", EIO, SetState, static_cast<DWORD>(ERROR_GEN_FAILURE)},
        SysFault{"Purge", "sys.ioctl", EBADF, Purge, static_cast<DWORD>(ERROR_INVALID_HANDLE)}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SerialFaultTest, InterruptedSystemCallsAreRepeated)
{
    m_pty.Send("abc");
    ce::test::FailCall("sys.read", 1, EINTR);
    ce::test::FailCall("sys.write", 1, EINTR);
    // The repeated read still delivers all three bytes; the interruption is not reported as a
    // short or failed read.
    EXPECT_EQ("abc", Read(3));
    DWORD cb = 0;
    EXPECT_TRUE(WriteFile(m_hPort, "xy", 2, &cb, nullptr));
    EXPECT_EQ(2u, cb);
}

TEST_F(SerialFaultTest, APseudoTerminalThatRefusesASettingStillReportsIt)
{
    DCB dcb = State();
    dcb.BaudRate = 3000000;
    // EINVAL counts as a refusal the driver tolerates: the call succeeds and the DCB reports
    // 3000000 while the line stays at 9600. EIO, in the next test, makes the call fail and keeps
    // the old DCB.
    ce::test::FailCall("sys.ioctl", 1, EINVAL);
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    EXPECT_EQ(3000000u, State().BaudRate);
    EXPECT_EQ(9600u, ViewLine(m_pty.Slave()).baud) << "the line itself was not changed";
}

TEST_F(SerialFaultTest, AFailedSetCommStateKeepsTheSettingsItHad)
{
    DCB dcb = State();
    dcb.BaudRate = 115200;
    ce::test::FailCall("sys.ioctl", 1, EIO);
    ASSERT_FALSE(SetCommState(m_hPort, &dcb));
    EXPECT_EQ(9600u, State().BaudRate);
}

TEST_F(SerialFaultTest, AFailedOpenSaysWhy)
{
    ASSERT_TRUE(CloseHandle(m_hPort));
    // TearDown closes whatever m_hPort holds, so the closed handle is dropped at once.
    m_hPort = INVALID_HANDLE_VALUE;
    ce::test::FailCall("sys.open", 1, EBUSY);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(kPort));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    // Here the open itself gets through and the ioctl after it fails. The last open, which also
    // asks for exclusive use, shows that neither failure left the port held.
    ce::test::FailCall("sys.ioctl", 1, EIO);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(kPort));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    m_hPort = OpenPort(kPort);
    EXPECT_NE(INVALID_HANDLE_VALUE, m_hPort);
}

struct ApiFault {
    const char* pszOp;
    BOOL (*call)(HANDLE h);
};

class SerialApiFaultTest : public SerialFaultTest, public ::testing::WithParamInterface<ApiFault> {};

TEST_P(SerialApiFaultTest, FailsWithTheArmedErrorAndDoesNothing)
{
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    DWORD dwMask = 0;
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));  // no wake-up pending now
    // Taken before the fault is armed, since State calls GetCommState and would use up the fault
    // of that row.
    const DCB before = State();
    ce::test::FailCall(GetParam().pszOp, 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(GetParam().call(m_hPort));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    const DCB after = State();
    // The SetCommState row asked for 115200, so equal bytes show that the failed call changed
    // nothing.
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
    // A SetCommMask that failed left no wake-up behind: data ends the wait.
    m_pty.Send("k");
    ASSERT_TRUE(WaitCommEvent(m_hPort, &dwMask, nullptr));
    EXPECT_EQ(EV_RXCHAR, dwMask);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SerialApiFaultTest,
    ::testing::Values(
        ApiFault{"SetCommState",
                 [](HANDLE h) {
                     DCB dcb = {};
                     // Faults go by operation name, so this call passes and the SetCommState below
                     // is the one that fails.
                     GetCommState(h, &dcb);
                     dcb.BaudRate = 115200;
                     return SetCommState(h, &dcb);
                 }},
        ApiFault{"GetCommState",
                 [](HANDLE h) {
                     DCB dcb = {};
                     return GetCommState(h, &dcb);
                 }},
        ApiFault{"SetCommTimeouts",
                 [](HANDLE h) {
                     COMMTIMEOUTS t = {};
                     return SetCommTimeouts(h, &t);
                 }},
        ApiFault{"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR); }},
        ApiFault{"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR); }},
        ApiFault{"WaitCommEvent",
                 [](HANDLE h) {
                     DWORD dw = 0;
                     // No data and no wake-up are pending, so the armed fault has to end this call
                     // before it starts to wait.
                     return WaitCommEvent(h, &dw, nullptr);
                 }},
        ApiFault{"ReadFile",
                 [](HANDLE h) {
                     char c;
                     DWORD cb = 0;
                     return ReadFile(h, &c, 1, &cb, nullptr);
                 }},
        ApiFault{"WriteFile",
                 [](HANDLE h) {
                     DWORD cb = 0;
                     return WriteFile(h, "x", 1, &cb, nullptr);
                 }}),
    [](const auto& info) { return std::string(info.param.pszOp); });

TEST_F(SerialTest, TheJournalRecordsTheSettingsCalls)
{
    ce::test::StartJournal();
    DCB dcb = State();
    dcb.BaudRate = 115200;
    SetFlags(dcb, 0x00006015);
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    COMMTIMEOUTS t = DriverTimeouts();
    ASSERT_TRUE(SetCommTimeouts(m_hPort, &t));
    ASSERT_TRUE(SetCommMask(m_hPort, EV_RXCHAR));
    ASSERT_TRUE(PurgeComm(m_hPort, 0x0F));
    DWORD dwState = D0;
    ASSERT_TRUE(DeviceIoControl(m_hPort, IOCTL_POWER_SET, nullptr, 0, &dwState, sizeof dwState,
                                nullptr, nullptr));
    ce::test::StopJournal();

    // Fetches the arguments of an operation that must have been recorded exactly once; with no
    // entry it returns an empty string instead of indexing an empty list.
    const auto one = [](const std::string& op) {
        auto entries = ce::test::Journal(op);
        EXPECT_EQ(1u, entries.size()) << op;
        return entries.empty() ? std::string() : entries[0].args;
    };
    EXPECT_EQ("COM7: 115200 0x00006015", one("SetCommState"));
    // 4294967295 is MAXDWORD, which DriverTimeouts sets in the first two fields.
    EXPECT_EQ("COM7: 4294967295 4294967295 0 1 100", one("SetCommTimeouts"));
    EXPECT_EQ("COM7: 0x00000001", one("SetCommMask"));
    EXPECT_EQ("COM7: 0x0000000F", one("PurgeComm"));
    // A find result of 0 means the text starts this way; what follows is not compared.
    EXPECT_EQ(0u, one("DeviceIoControl").find("COM7: 0x00321008"));
}

}  // namespace
}  // namespace serial_test
