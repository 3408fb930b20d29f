// WriteUart, ReadUart and PowerUpUart on a real port, no dispatch thread.
#include <future>

#include "ce/host/serial.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

// No dispatch thread is started, because it would read the same port and could take bytes a test
// means for its own ReadUart call.
class SerialLinkTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        LinkOptions options;
        options.fStartThread = false;
        OpenLink(options);
    }
    // The flag must be 0 before the base class runs: its WaitRecoveriesEnded() waits for that, and
    // a flag left at 1 would fail the test there.
    void TearDown() override
    {
        SHARED_SET(g_hci.fRecovering, 0);  // set by hand here, no recovery runs
        TransportTest::TearDown();
    }

    // Tests call this before they act on the port, so that a later byte, mask change or close
    // meets a call already waiting and not one that has yet to start.
    static bool WaitReadBlocked()
    {
        return WaitUntil([] { return ce::test::SerialWaitsInProgress("COM2:") >= 1; });
    }

    // The vector's size is the count asked for, and the read stores straight into it. Declare the
    // vector before the future: the destructor of a std::async future waits for the read, so the
    // buffer outlives it even when an ASSERT leaves the test early.
    static std::future<BOOL> ReadAsync(Bytes* pBytes)
    {
        return std::async(std::launch::async, [pBytes] {
            return ReadUart(&g_hci, pBytes->data(), static_cast<DWORD>(pBytes->size()));
        });
    }

    static bool Ended(std::future<BOOL>& result)
    {
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
};

TEST_F(SerialLinkTest, CountOfZeroNeverCallsThePort)
{
    // Armed faults would fail the next port call of each kind.
    ce::test::FailCall("ReadFile", 1, ERROR_GEN_FAILURE);
    ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    BYTE b = 0;
    EXPECT_TRUE(ReadUart(&g_hci, &b, 0));
    EXPECT_TRUE(WriteUart(&g_hci, &b, 0));
    // The faults are still armed: the calls above did not reach the port.
    EXPECT_FALSE(ReadUart(&g_hci, &b, 1));
    EXPECT_FALSE(WriteUart(&g_hci, &b, 1));
}

TEST_F(SerialLinkTest, ReadOfFiveGettingThreeWaitsAndStoresTheRestBehindThem)
{
    m_controller.Send({1, 2, 3});
    // All three bytes must be queued before the read starts; otherwise it might begin on an empty
    // line and the partly filled case would go untested.
    ASSERT_TRUE(WaitUntil([&] { return m_controller.NotTaken() == 3; }));
    Bytes bytes(5, 0);
    auto result = ReadAsync(&bytes);
    ASSERT_TRUE(WaitReadBlocked());
    m_controller.Send({4, 5});
    ASSERT_TRUE(Ended(result));
    EXPECT_TRUE(result.get());
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), bytes);
}

TEST_F(SerialLinkTest, RecoveringWithNothingBufferedGivesUpAtOnce)
{
    SHARED_SET(g_hci.fRecovering, 1);
    Bytes bytes(1, 0);
    // Run on a second thread, so that a read that blocks shows up as a failed Ended().
    auto result = ReadAsync(&bytes);
    ASSERT_TRUE(Ended(result));
    EXPECT_FALSE(result.get());
}

TEST_F(SerialLinkTest, RecoveringDoesNotStopAReadWhoseBytesAreThere)
{
    m_controller.Send({9, 8, 7, 6, 5, 4});
    ASSERT_TRUE(WaitUntil([&] { return m_controller.NotTaken() == 6; }));
    // Set only once all six bytes are queued: the read then has no need to wait, and the flag
    // matters only to a read that is short of bytes.
    SHARED_SET(g_hci.fRecovering, 1);
    Bytes bytes(6, 0);
    EXPECT_TRUE(ReadUart(&g_hci, bytes.data(), 6));
    EXPECT_EQ((Bytes{9, 8, 7, 6, 5, 4}), bytes);
}

TEST_F(SerialLinkTest, CommMaskChangeWithoutRecoveringWaitsAgain)
{
    Bytes bytes(1, 0);
    auto result = ReadAsync(&bytes);
    ASSERT_TRUE(WaitReadBlocked());
    // Setting the mask ends a pending WaitCommEvent even though the value is the same. As
    // EV_RXCHAR stays on, the next wait can still see 0x42 arrive.
    SetCommMask((HANDLE)SHARED_GETP(g_hci.hUart), EV_RXCHAR);
    ASSERT_TRUE(WaitReadBlocked());
    m_controller.Send({0x42});
    ASSERT_TRUE(Ended(result));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(0x42, bytes[0]);
}

TEST_F(SerialLinkTest, CommMaskChangeWhileRecoveringEndsTheRead)
{
    Bytes bytes(1, 0);
    auto result = ReadAsync(&bytes);
    ASSERT_TRUE(WaitReadBlocked());
    // The flag goes first. A read woken by the mask change before the flag was set would wait
    // again, with nothing left to wake it.
    SHARED_SET(g_hci.fRecovering, 1);
    SetCommMask((HANDLE)SHARED_GETP(g_hci.hUart), EV_RXCHAR);
    ASSERT_TRUE(Ended(result));
    EXPECT_FALSE(result.get());
}

TEST_F(SerialLinkTest, FailedWaitEndsTheReadInsteadOfWaitingAgain)
{
    // After one failed wait the port works again and stays silent: a read
    // that waited once more would block for good.
    ce::test::FailCall("WaitCommEvent", 1, ERROR_GEN_FAILURE);
    Bytes bytes(1, 0);
    auto result = ReadAsync(&bytes);
    ASSERT_TRUE(Ended(result));
    EXPECT_FALSE(result.get());
}

TEST_F(SerialLinkTest, ClosingThePortEndsAWaitingRead)
{
    Bytes bytes(3, 0);
    auto result = ReadAsync(&bytes);
    ASSERT_TRUE(WaitReadBlocked());
    CloseHandle((HANDLE)SHARED_GETP(g_hci.hUart));
    // Cleared so that the link's Close() in TearDown does not close the same handle a second time.
    SHARED_SETP(g_hci.hUart, nullptr);
    ASSERT_TRUE(Ended(result));
    EXPECT_FALSE(result.get());
}

TEST_F(SerialLinkTest, FailedReadEndsTheRead)
{
    ce::test::FailCall("ReadFile", 1, ERROR_GEN_FAILURE);
    Bytes bytes(2, 0);
    EXPECT_FALSE(ReadUart(&g_hci, bytes.data(), 2));
}

TEST_F(SerialLinkTest, WriteIsRepeatedWhileTheLineHoldsItBack)
{
    // Each write call gives up after 100 ms + 1 ms per byte with what the
    // held line took (nothing); WriteUart goes on until all is out.
    const Bytes packet = Pattern(300, 3);
    m_controller.StallDriverOutput();
    auto result = std::async(std::launch::async, [&] {
        return WriteUart(&g_hci, packet.data(), static_cast<DWORD>(packet.size()));
    });
    // The helper serves a write here: no read is running, so the wait it sees is the held-back
    // write.
    ASSERT_TRUE(WaitReadBlocked());
    // Counted from when the write is already stuck. For 300 bytes one call lasts 100 + 300 = 400
    // ms, so 450 ms outlasts it.
    const DWORD dwStart = GetTickCount();
    // Long enough for at least one write call to run out its time-out.
    ASSERT_TRUE(WaitUntil([&] { return GetTickCount() - dwStart >= 450; }));
    // A wait of zero only polls: WriteUart must still be running, having neither failed nor
    // reported success after the expired call.
    EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::seconds(0)));
    m_controller.ResumeDriverOutput();
    EXPECT_EQ(packet, m_controller.Receive(packet.size()));
    ASSERT_TRUE(Ended(result));
    EXPECT_TRUE(result.get());
}

TEST_F(SerialLinkTest, FailedWriteEndsTheWrite)
{
    ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    const Bytes packet = {1, 2, 3};
    EXPECT_FALSE(WriteUart(&g_hci, packet.data(), 3));
    EXPECT_EQ(0u, m_controller.Unread());
}

TEST_F(SerialLinkTest, PowerUpAsksThePortForTheStateGiven)
{
    // The journal starts after SetUp() has opened the port, so the single entry expected below
    // comes from PowerUpUart alone.
    ce::test::StartJournal();
    PowerUpUart((HANDLE)SHARED_GETP(g_hci.hUart), 0);
    auto entries = ce::test::Journal("DeviceIoControl");
    ASSERT_EQ(1u, entries.size());
    EXPECT_NE(std::string::npos, entries[0].args.find("COM2:")) << entries[0].args;
    EXPECT_NE(std::string::npos, entries[0].args.find("0x00321008")) << entries[0].args;
    EXPECT_NE(std::string::npos, entries[0].args.find("out=4")) << entries[0].args;
}

}  // namespace
}  // namespace transport_test
