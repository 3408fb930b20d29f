// The hand-off when callers give up: a completion that comes late never
// ends the next caller's wait, the dispatch thread never reads a returned
// writer's bytes nor writes into a returned reader's buffer, and a
// completion meant for a reader that gave up is never the next reader's.
#include <future>
#include <memory>

#include "transport_fixture.h"

namespace transport_test {
namespace {

class HandoffTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        OpenLink();
    }

    static std::future<BOOL> WriteAsync(const BYTE* pData, size_t cb, DWORD dwTimeout)
    {
        return std::async(std::launch::async, [pData, cb, dwTimeout] {
            return WritePacket(&g_hci, pData, static_cast<LONG>(cb), dwTimeout);
        });
    }
    static std::future<DWORD> ReadAsync(BYTE* pBuffer, size_t cb, DWORD dwTimeout)
    {
        return std::async(std::launch::async, [pBuffer, cb, dwTimeout] {
            return ReadPacket(&g_hci, pBuffer, static_cast<DWORD>(cb), dwTimeout);
        });
    }
    // A packet through a fresh reader. The packet goes out only once the
    // reader has posted: a signal left by a reader that gave up would
    // otherwise let the thread drop it.
    Bytes ReadNext(const Bytes& packet)
    {
        Bytes buffer(300, 0);
        auto result = ReadAsync(buffer.data(), buffer.size(), 10000);
        EXPECT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));
        m_controller.Send(packet);
        buffer.resize(result.get());
        return buffer;
    }
};

TEST_F(HandoffTest, StaleSignalDoesNotEndAWritersWait)
{
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    auto result = WriteAsync(packet.data(), packet.size(), 300);
    ASSERT_EQ(Hex({HCI_WAKE_UP_IND}), Hex(m_controller.Receive(1)));
    // A completion of an earlier request, arriving now.
    SetEvent((HANDLE)SHARED_GETP(g_hci.hRequestDoneEvent));
    // The controller never wakes: the write runs out its own time.
    EXPECT_FALSE(result.get());
    EXPECT_EQ(1u, Count("ERROR: HCI!WritePacket: WaitForSingleObject timeout on hRequestDoneEvent\r\n"));
}

TEST_F(HandoffTest, StaleSignalDoesNotEndAReadersWait)
{
    Bytes buffer(300, 0);
    auto result = ReadAsync(buffer.data(), buffer.size(), 10000);
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));
    SetEvent((HANDLE)SHARED_GETP(g_hci.hReadPacketEvent));
    const Bytes event = MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00});
    m_controller.Send(event);
    ASSERT_EQ(event.size(), result.get());
    buffer.resize(event.size());
    EXPECT_EQ(Hex(event), Hex(buffer));
}

TEST_F(HandoffTest, WriterThatGaveUpBeforeTheSendIsNeverReadFrom)
{
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    auto packet = std::make_unique<Bytes>(MakeAcl(1, Pattern(30, 1)));
    EXPECT_FALSE(WritePacket(&g_hci, packet->data(), static_cast<LONG>(packet->size()), 100));
    ASSERT_EQ(Hex({HCI_WAKE_UP_IND}), Hex(m_controller.Receive(1)));
    packet.reset();  // the caller frees its packet once the call returned
    ASSERT_TRUE(WaitRecoveriesEnded());
    // The controller wakes now; nothing is left to send.
    m_controller.Send({HCI_WAKE_UP_ACK});
    const Bytes event = MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(Hex(event), Hex(ReadNext(event)));
    EXPECT_EQ(SLEEP_STATE_AWAKE, SleepState());
    EXPECT_EQ(0u, m_controller.Unread());
}

TEST_F(HandoffTest, WriterThatGaveUpDuringTheSendIsSentFromACopy)
{
    const Bytes original = MakeAcl(2, Pattern(64, 5));
    auto packet = std::make_unique<Bytes>(original);
    m_controller.StallDriverOutput();
    auto result = WriteAsync(packet->data(), packet->size(), 1000);
    ASSERT_TRUE(WaitUntil([] { return RequestPhase() == POSTING_TAKEN; }));
    EXPECT_FALSE(result.get());  // the line stays held past the time-out
    std::fill(packet->begin(), packet->end(), 0xEE);
    packet.reset();

    // The next writer posts while that send still hangs, to a controller
    // that has gone to sleep and will not wake: it can only time out. The
    // first send's late completion must not end its wait.
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    const Bytes next = {HCI_PACKET_COMMAND, 0x05, 0x10, 0x00};
    auto late = WriteAsync(next.data(), next.size(), 500);
    ASSERT_TRUE(WaitUntil([] { return RequestPhase() == POSTING_POSTED; }));
    m_controller.ResumeDriverOutput();
    EXPECT_EQ(Hex(original), Hex(m_controller.Receive(original.size())));
    EXPECT_EQ(Hex({HCI_WAKE_UP_IND}), Hex(m_controller.Receive(1)));
    EXPECT_FALSE(late.get());
    EXPECT_EQ(2u, Count("ERROR: HCI!WritePacket: WaitForSingleObject timeout on hRequestDoneEvent\r\n"));
}

TEST_F(HandoffTest, ReaderThatGaveUpDuringThePacketIsNeverWrittenTo)
{
    const Bytes stalled = MakeEvent(0x0E, Pattern(200, 3));
    Bytes buffer(300, 0);
    auto result = ReadAsync(buffer.data(), buffer.size(), 1000);
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));
    m_controller.Send(Bytes(stalled.begin(), stalled.begin() + 100));
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_TAKEN; }));
    EXPECT_EQ(0u, result.get());  // the rest does not come in time
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    m_controller.SendAndWaitTaken(Bytes(stalled.begin() + 100, stalled.end()));

    // The next reader gets the next packet, not the stalled one's result.
    const Bytes next = MakeEvent(0x13, {0x01, 0x01, 0x00, 0x01, 0x00});
    EXPECT_EQ(Hex(next), Hex(ReadNext(next)));
    EXPECT_EQ(Hex(Bytes(300, 0xEE)), Hex(buffer));
}

TEST_F(HandoffTest, ReleasedWaitersReturnAtOnceAndTheLinkGoesOn)
{
    // As a close in test mode does: release, and leave the thread running.
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    Bytes buffer(300, 0);
    auto writer = WriteAsync(packet.data(), packet.size(), 60000);
    auto reader = ReadAsync(buffer.data(), buffer.size(), INFINITE);
    ASSERT_EQ(Hex({HCI_WAKE_UP_IND}), Hex(m_controller.Receive(1)));
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));
    ReleaseWaiters(&g_hci);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(0u, reader.get());
    EXPECT_EQ(0u, Recoveries());
    EXPECT_EQ(0u, Count("ERROR"));

    m_controller.Send({HCI_WAKE_UP_ACK});
    const Bytes event = MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(Hex(event), Hex(ReadNext(event)));
    EXPECT_TRUE(WritePacket(&g_hci, packet.data(), 4, 10000));
    EXPECT_EQ(Hex(packet), Hex(m_controller.Receive(4)));  // the released one was not sent
}

// A spin's budget is a time, whatever a look costs on this processor (a
// budget counted in looks lasted a fraction of its time on a fast one), and a
// budget of 0 ends at the first look.
TEST(HandoffSpinTest, LastsItsBudgetOnThePerformanceCounter)
{
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    for (DWORD dwMicroseconds : {1u, 50u, 200u}) {
        LARGE_INTEGER start, end;
        HANDOFF_SPIN spin;
        ASSERT_TRUE(QueryPerformanceCounter(&start));
        BeginSpin(&spin, dwMicroseconds);
        while (SpinOn(&spin)) {
        }
        ASSERT_TRUE(QueryPerformanceCounter(&end));
        const double dElapsedUs = static_cast<double>(end.QuadPart - start.QuadPart) * 1e6 /
                                  static_cast<double>(frequency.QuadPart);
        EXPECT_GE(dElapsedUs, static_cast<double>(dwMicroseconds)) << dwMicroseconds << " us";
    }
    HANDOFF_SPIN none;
    BeginSpin(&none, 0);
    EXPECT_FALSE(SpinOn(&none));
}

}  // namespace
}  // namespace transport_test
