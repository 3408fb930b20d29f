// The platform's observer of serial traffic, which the wire capture rests
// on: what a port's reads and writes moved, each way, and the settings of
// each successful SetCommState; silence once the observer is gone.
#include <gtest/gtest.h>

#include <mutex>

#include "ce/host/port_observer.h"
#include "unit/serial/serial_fixture.h"

namespace serial_test {
namespace {

class PortObserverTest : public SerialTest {
protected:
    // Holds its own copies of the port name and the bytes, so an entry stays valid after the
    // callback that delivered them has returned.
    struct Seen {
        std::string port;
        bool fromLine;
        std::string bytes;
    };
    // Returns a copy made under the lock, so a test can examine it without holding the mutex.
    std::vector<Seen> Data()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    std::unique_ptr<ce::PortObserver> Observe()
    {
        // Both callbacks capture this, so the observer must be destroyed before the fixture. The
        // tests keep it in a local variable or drop it at once.
        return std::make_unique<ce::PortObserver>(
            [this](const ce::PortData& d) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The string is built from a pointer range, not from a C string, so zero bytes in
                // the traffic are kept.
                m_data.push_back(Seen{d.pszPort, d.fromLine, std::string(d.pData, d.pData + d.cb)});
            },
            [this](const ce::PortSettings& s) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_settings.push_back(s.dcb);
            });
    }

    // Guards both vectors below, which the callbacks fill.
    std::mutex m_mutex;
    std::vector<Seen> m_data;
    std::vector<DCB> m_settings;
};

TEST_F(PortObserverTest, SeesEachWayAndEachAppliedSetting)
{
    auto observer = Observe();
    DWORD cbWritten = 0;
    ASSERT_TRUE(WriteFile(m_hPort, "\x01\x03\x0c\x00", 4, &cbWritten, nullptr));
    // Two bytes arrive together but are read one at a time, and each read must give its own entry.
    m_pty.Send("\x04\x0e");
    EXPECT_EQ(Read(1), "\x04");
    EXPECT_EQ(Read(1), "\x0e");
    EXPECT_EQ(Read(1), "");  // nothing read, nothing seen

    // Starts from the port's current settings, so the baud rate is the only field that changes.
    DCB dcb = State();
    dcb.BaudRate = 921600;
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    ce::test::FailCall("SetCommState", 1, ERROR_GEN_FAILURE);
    dcb.BaudRate = 9600;
    EXPECT_FALSE(SetCommState(m_hPort, &dcb));  // refused: not reported

    const std::vector<Seen> data = Data();
    // One write and two reads that returned a byte; the third read returned nothing and adds no
    // entry.
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].port, "COM7:");
    EXPECT_FALSE(data[0].fromLine);
    EXPECT_EQ(data[0].bytes, std::string("\x01\x03\x0c\x00", 4));
    EXPECT_TRUE(data[1].fromLine);
    EXPECT_EQ(data[1].bytes, "\x04");
    EXPECT_EQ(data[2].bytes, "\x0e");
    // Data() has released the mutex by now. Calling it under this lock would deadlock, since
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    ASSERT_EQ(m_settings.size(), 1u);
    EXPECT_EQ(m_settings[0].BaudRate, 921600u);
}

TEST_F(PortObserverTest, NothingReachesAnObserverThatIsGone)
{
    // Destroys the observer in the same statement that creates it, before any traffic on the port.
    Observe().reset();
    DWORD cbWritten = 0;
    ASSERT_TRUE(WriteFile(m_hPort, "\x01", 1, &cbWritten, nullptr));
    DCB dcb = State();
    ASSERT_TRUE(SetCommState(m_hPort, &dcb));
    EXPECT_TRUE(Data().empty());
}

}  // namespace
}  // namespace serial_test
