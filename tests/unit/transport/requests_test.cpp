// Requests through the hand-off: the read cancel, time-outs and the
// recoveries they start, writers in turn, and a request announced while
// the dispatch thread is busy or about to wait.
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "ce/host/serial.h"
#include "transport_fixture.h"

#include "support/driver_pauses.h"

namespace transport_test {
namespace {

// Drives WritePacket, ReadPacket and ExecuteRequest against the dispatch thread while m_controller
// plays the far end of the serial line. Calls that block until the controller or the test acts run
// through std::async, and the test then watches the phases in g_hci, the log and the recovery
// count. Each test opens the link itself, because options, sleep state and injected failures must
// be set at a chosen moment. A failure is armed just before the step meant to hit it, since it
// applies to the next matching call.
class RequestTest : public TransportTest {
protected:
    // The packet is captured by value, so a temporary may be passed and its bytes last until
    // WritePacket returns.
    static std::future<BOOL> WriteAsync(const Bytes& packet, DWORD dwTimeout = 10000)
    {
        return std::async(std::launch::async, [packet, dwTimeout] {
            return WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), dwTimeout);
        });
    }
    // Only the pointer is captured: the buffer must outlive the call and keep its size meanwhile.
    // Declaring the future after the buffer ensures this, as the destructor of a std::async future
    // waits for the call.
    static std::future<DWORD> ReadAsync(Bytes* pBuffer, DWORD dwTimeout = INFINITE)
    {
        return std::async(std::launch::async, [pBuffer, dwTimeout] {
            return ReadPacket(&g_hci, pBuffer->data(), static_cast<DWORD>(pBuffer->size()),
                              dwTimeout);
        });
    }
    // Ends the dispatch thread through a failed acknowledgement, which
    // starts no recovery.
    void EndThreadItself()
    {
        ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
        m_controller.Send({HCI_GO_TO_SLEEP_IND});
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(m_link.WaitThreadEnded());
    }
};

TEST_F(RequestTest, CancelWithoutABufferWaitsItsHundredMilliseconds)
{
    OpenLink();
    // Started after OpenLink so that waits made while opening are not counted below.
    ce::test::StartJournal();
    EXPECT_TRUE(ExecuteRequest(&g_hci, REQUEST_CANCEL_READ));
    // The dispatch thread's wait for a buffer, bounded at 100 ms.
    size_t cBoundedWaits = 0;
    for (const auto& entry : ce::test::Journal("WaitForSingleObject")) {
        // The time-out is the last argument in the entry. Comparing with the leading space accepts
        // " 100" but not " 2100".
        cBoundedWaits += entry.args.size() > 4 &&
                         entry.args.compare(entry.args.size() - 4, 4, " 100") == 0;
    }
    EXPECT_EQ(1u, cBoundedWaits);
    EXPECT_EQ(POSTING_DONE, RequestPhase());
}

TEST_F(RequestTest, CancelWithABufferPostedReturnsZeroToItsReader)
{
    OpenLink();
    Bytes buffer(300, 0xA5);
    auto result = ReadAsync(&buffer);
    // Without this wait the cancel could arrive before the buffer and take the path of the
    // previous test instead.
    ASSERT_TRUE(WaitUntil([] { return ReadPhase() == POSTING_POSTED; }));
    EXPECT_TRUE(ExecuteRequest(&g_hci, REQUEST_CANCEL_READ));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, result.get());
    EXPECT_EQ(0u, Count("ERROR: HCI!ReadPacket"));  // a cancel is no failure of the read
    // The link still works afterwards.
    const Bytes event = MakeEvent(0x0E, {0x01, 0x03, 0x0C, 0x00});
    auto next = ReadAsync(&buffer, 10000);
    m_controller.Send(event);
    EXPECT_EQ(event.size(), next.get());
}

TEST_F(RequestTest, WriteTimeOutStartsOneRecovery)
{
    OpenLink();
    // Asleep, a write first sends the wake-up and holds its packet until the controller answers,
    // which makes the time-out certain.
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    ce::test::StartJournal();
    const Bytes packet = MakeAcl(1, Pattern(10, 1));
    // The controller never answers the wake-up.
    EXPECT_FALSE(WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 100));
    EXPECT_EQ(1u, Count("ERROR: HCI!WritePacket: WaitForSingleObject timeout on hRequestDoneEvent\r\n"));
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
    EXPECT_EQ(1u, m_stack->Count(IOCTL_SERVICE_STOP));
    EXPECT_EQ(1u, qzv::test::DriverPauses(2500));
}

TEST_F(RequestTest, AfterTheThreadEndedWritesStartARecoveryAndRequestsDoNot)
{
    LinkOptions options;
    options.dwWriteTimeout = 100;
    OpenLink(options);
    EndThreadItself();
    // Nobody serves the request: it is not waited for.
    EXPECT_FALSE(ExecuteRequest(&g_hci, REQUEST_CANCEL_READ));
    EXPECT_EQ(0u, Count("ERROR: ExecuteRequest"));
    EXPECT_EQ(0u, SHARED_GET(g_hci.fRecovering));
    EXPECT_EQ(0u, Recoveries());

    const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    EXPECT_FALSE(WritePacket(&g_hci, packet.data(), 4, 50));
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
}

TEST_F(RequestTest, RefusesPacketsItCannotCarry)
{
    OpenLink();
    // One byte above the limit, a negative length and a null pointer with a length are each
    // refused before any byte is sent, and a refusal starts no recovery.
    Bytes big(TRANSPORT_MAX_WRITE_PACKET + 1, 0);
    EXPECT_FALSE(WritePacket(&g_hci, big.data(), static_cast<LONG>(big.size()), 1000));
    EXPECT_FALSE(WritePacket(&g_hci, big.data(), -1, 1000));
    EXPECT_FALSE(WritePacket(&g_hci, nullptr, 4, 1000));
    EXPECT_EQ(3u, Count("ERROR: HCI!WritePacket: Bad packet length"));
    EXPECT_EQ(0u, Recoveries());
    EXPECT_EQ(0u, m_controller.Unread());
    // The largest packet goes out whole.
    big = MakeAcl(1, Pattern(TRANSPORT_MAX_WRITE_PACKET - 5, 7));
    auto result = WriteAsync(big);
    EXPECT_EQ(Hex(big), Hex(m_controller.Receive(big.size())));
    EXPECT_TRUE(result.get());
}

TEST_F(RequestTest, UnknownRequestIsLoggedOnceAndCompletedAtOnce)
{
    OpenLink();
    constexpr DWORD kUnknown = 0x77;
    EXPECT_TRUE(ExecuteRequest(&g_hci, kUnknown));
    // The log prints the code in decimal: 0x77 is 119.
    EXPECT_EQ(1u, Count("ERROR: HCI!DispatchThread: Unknown request 119"));
    EXPECT_EQ(POSTING_DONE, RequestPhase());
    // The thread goes on serving.
    EXPECT_TRUE(WritePacket(&g_hci, nullptr, 0, 1000));
}

TEST_F(RequestTest, ZeroLengthWriteCompletes)
{
    OpenLink();
    // A null pointer is accepted when the length is 0; with length 4 it is refused.
    EXPECT_TRUE(WritePacket(&g_hci, nullptr, 0, 1000));
    EXPECT_EQ(0u, m_controller.Unread());
}

TEST_F(RequestTest, ConcurrentWritersEachPacketGoesOutWholeAndInOrder)
{
    OpenLink();
    constexpr int kWriters = 4;
    constexpr int kPackets = 150;
    std::vector<std::future<bool>> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.push_back(std::async(std::launch::async, [w] {
            for (int i = 0; i < kPackets; i++) {
                // Lengths run from 4 to 93, which leaves room for the two marker bytes: writer 3,
                // packet 10 gives 4 + 151 % 90 = 65. The reading side recomputes the same pattern
                // from those markers, so bytes mixed in from another packet would show.
                Bytes payload = Pattern(static_cast<size_t>(4 + (i * 13 + w * 7) % 90),
                                        static_cast<uint8_t>(i));
                payload[0] = static_cast<uint8_t>(w);
                payload[1] = static_cast<uint8_t>(i);
                Bytes packet = MakeAcl(static_cast<uint16_t>(w), payload);
                if (!WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 10000)) {
                    return false;
                }
            }
            return true;
        }));
    }
    // Writers may interleave in any way, so order is checked per writer. A missing key starts at
    // 0, the first packet number.
    std::map<int, int> next;
    for (int n = 0; n < kWriters * kPackets; n++) {
        Bytes header = m_controller.Receive(5);
        ASSERT_EQ(5u, header.size());
        ASSERT_EQ(HCI_PACKET_ACL, header[0]) << "packet " << n;
        // The payload length is little-endian in header bytes 3 and 4. Reading exactly that many
        // bytes keeps the loop aligned with the next packet.
        Bytes payload = m_controller.Receive(header[3] | (header[4] << 8));
        const int w = payload[0];
        const int i = payload[1];
        ASSERT_EQ(w, header[1]);
        ASSERT_EQ(next[w], i) << "writer " << w;
        Bytes expected = Pattern(static_cast<size_t>(4 + (i * 13 + w * 7) % 90),
                                 static_cast<uint8_t>(i));
        expected[0] = static_cast<uint8_t>(w);
        expected[1] = static_cast<uint8_t>(i);
        ASSERT_EQ(Hex(expected), Hex(payload));
        next[w]++;
    }
    for (auto& writer : writers) {
        EXPECT_TRUE(writer.get());
    }
    EXPECT_EQ(0u, m_controller.Unread());
}

TEST_F(RequestTest, RequestAnnouncedDuringTheWaitIsServedAtOnce)
{
    OpenLink();
    // Makes sure the thread is already blocked in its serial wait, so the write has to interrupt
    // it.
    ASSERT_TRUE(WaitUntil([] { return ce::test::SerialWaitsInProgress("COM2:") >= 1; }));
    const Bytes packet = {HCI_PACKET_COMMAND, 0x01, 0x10, 0x00};
    auto result = WriteAsync(packet);
    EXPECT_EQ(Hex(packet), Hex(m_controller.Receive(packet.size())));
    EXPECT_TRUE(result.get());
}

TEST_F(RequestTest, RequestsBackToBackWithASilentControllerAreNeverLeftWaiting)
{
    // Each write is posted right as the dispatch thread has completed the
    // previous one and heads for its next wait: a wake-up lost there would
    // leave the write to its time-out, as nothing is ever received.
    OpenLink();
    std::atomic<bool> fDone{false};
    std::thread drain([&] {
        while (!fDone) {
            // Emptying the line keeps the writes from stalling on a full one; the 20 ms limit lets
            // the loop notice fDone soon.
            m_controller.Receive(4096, milliseconds(20));
        }
    });
    const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    int cFailed = 0;
    for (int i = 0; i < 2000; i++) {
        // Failures are counted, not asserted: leaving the test early would destroy the joinable
        // thread and terminate the program.
        cFailed += WritePacket(&g_hci, packet.data(), 4, 5000) ? 0 : 1;
    }
    fDone = true;
    drain.join();
    EXPECT_EQ(0, cFailed);
    EXPECT_EQ(0u, Recoveries());
}

// Failed sends end the thread; a later write's time-out starts the recovery.
// Each write is posted while the thread waits for data, so that nothing is
// left to end the wait of the pass in which the send failed.
TEST_F(RequestTest, FailedPacketSendCompletesTheWriteAndEndsTheThread)
{
    OpenLink();
    ASSERT_TRUE(WaitUntil([] { return ce::test::SerialWaitsInProgress("COM2:") >= 1; }));
    ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    // TRUE means the request was completed, not that the bytes went out; the failed send shows in
    // the log and in fStopThread.
    EXPECT_TRUE(WritePacket(&g_hci, packet.data(), 4, 5000));
    EXPECT_EQ(1u, Count("HCI: SendPacketRequest(): Send packet failed\r\n"));
    ASSERT_TRUE(m_link.WaitThreadEnded());
    EXPECT_EQ(1u, SHARED_GET(g_hci.fStopThread));
    EXPECT_EQ(0u, Recoveries());
    EXPECT_FALSE(WritePacket(&g_hci, packet.data(), 4, 50));
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
}

TEST_F(RequestTest, FailedWakeUpSendEndsTheThreadAndTheWriteRunsOut)
{
    OpenLink();
    // With the controller asleep, the first WriteFile is the wake-up byte, so the armed failure
    // hits that and not the packet.
    SHARED_SET(g_hci.dwSleepState, SLEEP_STATE_ASLEEP);
    ASSERT_TRUE(WaitUntil([] { return ce::test::SerialWaitsInProgress("COM2:") >= 1; }));
    ce::test::FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
    auto result = WriteAsync(packet, 2000);
    ASSERT_TRUE(m_link.WaitThreadEnded());
    EXPECT_EQ(1u, Count("HCI: SendPacketRequest(): Send WakeUpInd failed\r\n"));
    EXPECT_FALSE(result.get());  // nobody is left to send it
    ASSERT_TRUE(WaitRecoveriesEnded());
    EXPECT_EQ(1u, Recoveries());
}

TEST_F(RequestTest, FailingPortEndsTheThreadInsteadOfSpinning)
{
    OpenLink();
    ASSERT_TRUE(WaitUntil([] { return ce::test::SerialWaitsInProgress("COM2:") >= 1; }));
    // A read that fails; a thread that took it for "no byte" would call a
    // port that keeps failing again and again.
    ce::test::FailCall("ReadFile", 1, ERROR_GEN_FAILURE);
    // The byte serves only to end the serial wait and bring the thread to the failing ReadFile.
    // ERROR_GEN_FAILURE is 31, logged as 0x0000001f.
    m_controller.Send({0x33});
    ASSERT_TRUE(m_link.WaitThreadEnded());
    EXPECT_EQ(1u, Count("ERROR: HCI!DispatchThread: Port read failed (0x0000001f)\r\n"));
    EXPECT_EQ(1u, SHARED_GET(g_hci.fStopThread));
}

class UnrecognisedByteTest : public RequestTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(UnrecognisedByteTest, LogsItStartsOneRecoveryAndEndsTheThread)
{
    const uint8_t b = GetParam();
    OpenLink();
    ce::test::StartJournal();
    // The counter runs on across tests in one process, so the expected log line is built from its
    // value here.
    const DWORD dwCount = SHARED_GET(g_dwRecoverCount);
    // A well-formed empty event follows the bad byte, so a thread that skipped the byte and
    // carried on would find a packet to frame.
    m_controller.Send({b, HCI_PACKET_EVENT, 0x0E, 0x00});  // nothing after it is read
    ASSERT_TRUE(m_link.WaitThreadEnded());
    ASSERT_TRUE(WaitRecoveriesEnded());
    char szLine[64];
    std::snprintf(szLine, sizeof szLine, "ERROR! HCI:DispatchThread: Recv %02x\r\n", b);
    EXPECT_EQ(1u, Count(szLine));
    std::snprintf(szLine, sizeof szLine, "********** RECOVER BT %u ********** \r\n", dwCount + 1);
    EXPECT_EQ(1u, Count(szLine));
    EXPECT_EQ(1u, Recoveries());
    auto commands = m_stack->Commands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(IOCTL_SERVICE_STOP, commands[0].dwCode);
    EXPECT_EQ(IOCTL_SERVICE_START, commands[1].dwCode);
    EXPECT_EQ("6300610072006400" "0000", Hex(commands[0].input));
    EXPECT_EQ(1u, qzv::test::DriverPauses(2500));
    EXPECT_EQ(1u, SHARED_GET(g_hci.fStopThread));
    EXPECT_EQ(0u, SHARED_GET(g_hci.fRecovering));
}

// 0x01 is the command type of the HCI UART transport, which goes only from host to controller, so
// it is unrecognised when received.
INSTANTIATE_TEST_SUITE_P(Bytes, UnrecognisedByteTest, ::testing::Values(0x01, 0x00, 0xFF, 0x34),
                         [](const auto& info) {
                             char sz[8];
                             std::snprintf(sz, sizeof sz, "x%02X", info.param);
                             return std::string(sz);
                         });

}  // namespace
}  // namespace transport_test
