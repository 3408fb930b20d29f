// Fixtures of the serial driver's tests: a pseudo-terminal per test, the
// port "COM7:" mapped to its slave side, and the test on the master side
// playing the device at the other end of the line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "ce/host/serial.h"
#include "ce/host/testing.h"
#include "support/wait_until.h"

namespace serial_test {

using qzv::test::WaitUntil;

// An openpty pair; the test keeps both ends (the slave end so that it can
// look at the line settings the driver made).
class Pty {
public:
    Pty()
    {
        char szName[128] = {};
        if (::openpty(&m_master, &m_slave, szName, nullptr, nullptr) == 0) {
            m_slavePath = szName;
            ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
            ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~Pty()
    {
        CloseMaster();
        if (m_slave >= 0) {
            ::close(m_slave);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return !m_slavePath.empty(); }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }
    const std::string& SlavePath() const { return m_slavePath; }

    void CloseMaster()
    {
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

    // What the device sends, in one write.
    void Write(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(m_master, bytes.data(), bytes.size()));
    }

    // The same, while nothing reads the line: waits until the driver's side
    // has every byte, so that the driver's next read sees them all at once.
    void Send(const std::string& bytes)
    {
        const int before = Pending(m_slave);
        Write(bytes);
        ASSERT_TRUE(WaitUntil([&] { return Pending(m_slave) >= before + int(bytes.size()); }));
    }

    // What the driver has sent, as far as it has arrived.
    std::string Receive()
    {
        std::string bytes;
        char ab[4096];
        while (Pending(m_master) > 0) {
            const ssize_t cb = ::read(m_master, ab, sizeof ab);
            if (cb <= 0) {
                break;
            }
            bytes.append(ab, static_cast<size_t>(cb));
        }
        return bytes;
    }

    // Bytes waiting to be read at one end.
    static int Pending(int fd)
    {
        int cb = 0;
        return ::ioctl(fd, FIONREAD, &cb) == 0 ? cb : -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// The driver's own settings of the line: reads return what is buffered at
// once, writes give up after 1 ms per byte + 100 ms.
inline COMMTIMEOUTS DriverTimeouts()
{
    return COMMTIMEOUTS{MAXDWORD, MAXDWORD, 0, 1, 100};
}

class SerialTest : public ::testing::Test {
protected:
    static constexpr const char16_t* kPort = u"COM7:";

    void SetUp() override
    {
        ce::test::ResetPlatform();
        ASSERT_TRUE(m_pty.Ok());
        ASSERT_TRUE(ce::SetSerialPortPath("COM7:", m_pty.SlavePath()));
        m_hPort = OpenPort(kPort);
        ASSERT_NE(INVALID_HANDLE_VALUE, m_hPort) << GetLastError();
        SetTimeouts(DriverTimeouts());
    }

    void TearDown() override
    {
        if (m_hPort != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hPort);
        }
        ce::test::ResetPlatform();
    }

    static HANDLE OpenPort(const char16_t* pszName, DWORD dwShareMode = 0)
    {
        return CreateFileW(pszName, GENERIC_READ | GENERIC_WRITE, dwShareMode, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    void SetTimeouts(COMMTIMEOUTS timeouts) { ASSERT_TRUE(SetCommTimeouts(m_hPort, &timeouts)); }

    // ReadFile of up to cb bytes; the bytes read.
    std::string Read(DWORD cb, BOOL* pfOk = nullptr)
    {
        std::vector<char> ab(cb + 1);
        DWORD cbRead = 0;
        const BOOL fOk = ReadFile(m_hPort, ab.data(), cb, &cbRead, nullptr);
        if (pfOk) {
            *pfOk = fOk;
        }
        return std::string(ab.data(), cbRead);
    }

    // Waits until a call is blocked on COM7:.
    static bool WaitBlocked(int cCalls = 1)
    {
        return WaitUntil([&] { return ce::test::SerialWaitsInProgress("COM7:") >= cCalls; });
    }

    DCB State()
    {
        DCB dcb = {};
        EXPECT_TRUE(GetCommState(m_hPort, &dcb));
        return dcb;
    }

    Pty m_pty;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
};

// The flags word of a DCB, as the driver's script runner sees it.
inline DWORD GetFlags(const DCB& dcb)
{
    DWORD dw = 0;
    std::memcpy(&dw, reinterpret_cast<const BYTE*>(&dcb) + 8, sizeof dw);
    return dw;
}
inline void SetFlags(DCB& dcb, DWORD dw)
{
    std::memcpy(reinterpret_cast<BYTE*>(&dcb) + 8, &dw, sizeof dw);
}

}  // namespace serial_test
