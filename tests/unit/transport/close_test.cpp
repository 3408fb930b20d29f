// The close as HCI_CloseConnection runs it against a working link: it ends
// the dispatch thread wherever it waits and releases blocked callers; and a
// dispatch thread that outlives its connection never touches the next one.
#include <future>

#include "transport_fixture.h"

namespace transport_test {
namespace {

class CloseTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        OpenLink();
    }

    static std::future<BOOL> WriteAsync(const Bytes& packet, DWORD dwTimeout)
    {
        return std::async(std::launch::async, [packet, dwTimeout] {
            return WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), dwTimeout);
        });
    }
    static std::future<DWORD> ReadAsync(Bytes* pBuffer)
    {
        return std::async(std::launch::async, [pBuffer] {
            return ReadPacket(&g_hci, pBuffer->data(), static_cast<DWORD>(pBuffer->size()),
                              INFINITE);
        });
    }
    static bool Returned(std::future<BOOL>& result)
    {
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    static bool Returned(std::future<DWORD>& result)
    {
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
};

TEST_F(CloseTest, EndsTheThreadWhileItWaitsForAReadersBuffer)
{
    m_controller.Send(MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00}));
    ASSERT_TRUE(WaitThreadWantsReader());
    EXPECT_TRUE(m_link.Close());
}

TEST_F(CloseTest, EndsTheThreadWhileTheControllerIsWaking)
{
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    auto writer = WriteAsync({HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00}, 60000);
    ASSERT_EQ(Hex({HCI_WAKE_UP_IND}), Hex(m_controller.Receive(1)));
    EXPECT_TRUE(m_link.Close());
    ASSERT_TRUE(Returned(writer));
    EXPECT_TRUE(writer.get());  // a released writer reports success
    EXPECT_EQ(0u, Recoveries());
}

TEST_F(CloseTest, EndsTheThreadInsideAHalfReceivedPacket)
{
    // Requests wait for the packet to end: the close's cancel runs into
    // its time-out, then closing the port ends the packet.
    m_link.Close();
    LinkOptions options;
    options.dwWriteTimeout = 200;
    OpenLink(options);
    Bytes buffer(300, 0);
    auto reader = ReadAsync(&buffer);
    const Bytes acl = MakeAcl(1, Pattern(100, 2));
    m_controller.Send(Bytes(acl.begin(), acl.begin() + 40));
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_TAKEN; }));
    EXPECT_TRUE(m_link.Close());
    ASSERT_TRUE(Returned(reader));
    EXPECT_EQ(0u, reader.get());
}

TEST_F(CloseTest, ReleasesAWaitingWriterAndReader)
{
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    Bytes buffer(300, 0);
    auto reader = ReadAsync(&buffer);
    auto writer = WriteAsync({HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00}, 60000);
    ASSERT_EQ(Hex({HCI_WAKE_UP_IND}), Hex(m_controller.Receive(1)));
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));
    EXPECT_TRUE(m_link.Close());
    ASSERT_TRUE(Returned(writer));
    ASSERT_TRUE(Returned(reader));
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(0u, reader.get());
    EXPECT_EQ(0u, Recoveries());
    EXPECT_EQ(0u, Count("ERROR"));
}

TEST_F(CloseTest, LateThreadOfAClosedConnectionLeavesTheNextOneAlone)
{
    // The first connection's thread waits for a reader's buffer and sleeps
    // through its close, as if it ran late: neither fStopThread nor a
    // wake-up reaches it before the next open. Its event stays open here.
    m_controller.Send(MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00}));
    ASSERT_TRUE(WaitThreadWantsReader());
    HANDLE hOldThread = (HANDLE)SHARED_GETP(g_hci.hDispatchThread);
    HANDLE hOldBufferEvent = (HANDLE)SHARED_GETP(g_hci.hReadBufferEvent);
    SHARED_SETP(g_hci.hDispatchThread, nullptr);
    SHARED_SETP(g_hci.hReadBufferEvent, nullptr);
    CloseHandle((HANDLE)SHARED_GETP(g_hci.hUart));
    SHARED_SETP(g_hci.hUart, nullptr);
    m_link.Abandon();

    // The next connection, with a reader waiting.
    FakeController controller2;
    TransportLink link2;
    const DWORD dwOldGeneration = SHARED_GET(g_hci.dwGeneration);
    ASSERT_TRUE(link2.Open(controller2.SlavePath()));
    // The new thread takes its generation when it starts running; until
    // then the old thread still counts as current (on a loaded machine the
    // start may come late).
    ASSERT_TRUE(WaitUntil([&] { return SHARED_GET(g_hci.dwGeneration) != dwOldGeneration; }));
    Bytes buffer(300, 0);
    auto reader = ReadAsync(&buffer);
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));

    // Now the old thread wakes up: it must end without taking the posting.
    SetEvent(hOldBufferEvent);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hOldThread, 10000));
    CloseHandle(hOldThread);
    CloseHandle(hOldBufferEvent);
    EXPECT_EQ(POSTING_POSTED, ReadPhase());

    const Bytes event = MakeEvent(0x0F, {0x00, 0x01, 0x05, 0x04});
    controller2.Send(event);
    ASSERT_TRUE(Returned(reader));
    ASSERT_EQ(event.size(), reader.get());
    buffer.resize(event.size());
    EXPECT_EQ(Hex(event), Hex(buffer));
    EXPECT_TRUE(link2.Close());
}

}  // namespace
}  // namespace transport_test
