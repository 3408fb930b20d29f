// Several writers and one reader through the transport while the simulator
// goes to sleep every few milliseconds and wakes for every packet it has to
// send: every packet comes back once, whole and in its writer's order.
#include <atomic>
#include <thread>

#include "sim/h4.h"
#include "sim_transport.h"

namespace transport_test {
namespace {

constexpr int kWriters = 4;
// Each packet costs a few thread hand-offs and, under load, a sleep cycle
// (the offers come every 2 ms of wall time): on two busy cores that is
// several milliseconds a packet, so the count is what keeps the test well
// inside its time-out there.
constexpr int kPacketsPerWriter = 2000;
constexpr uint16_t kFirstHandle = 0x0010;

// Payload of one writer's packet: writer, sequence number, then a pattern
// of a length that varies with both.
Bytes StressPayload(int iWriter, int iSeq)
{
    const size_t cb = 3 + static_cast<size_t>((iSeq * 37 + iWriter * 11) % 120);
    Bytes payload = Pattern(cb, static_cast<uint8_t>(iSeq + iWriter));
    payload[0] = static_cast<uint8_t>(iWriter);
    payload[1] = static_cast<uint8_t>(iSeq & 0xFF);
    payload[2] = static_cast<uint8_t>(iSeq >> 8);
    return payload;
}

class StressTest : public SimTransportTest {};

TEST_F(StressTest, WritersAndAReaderWhileTheControllerSleepsAndWakes)
{
    sim::Config config;
    config.acl.mode = sim::AclMode::kEcho;
    StartSim(config);

    std::atomic<bool> fStop{false};
    // The controller offers to sleep every few milliseconds; it is woken by
    // the next packet either side has to send.
    std::thread sleeper([&] {
        while (!fStop) {
            m_sim->RequestSleep();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<std::thread> writers;
    std::atomic<int> cFailedWrites{0};
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([w, &cFailedWrites] {
            for (int i = 0; i < kPacketsPerWriter; i++) {
                const Bytes packet = MakeAcl(static_cast<uint16_t>(kFirstHandle + w),
                                             StressPayload(w, i));
                if (!WritePacket(&g_hci, packet.data(), static_cast<LONG>(packet.size()), 20000)) {
                    cFailedWrites++;
                    return;
                }
            }
        });
    }

    // The one reader: each writer's echoes arrive in order, none twice.
    int aNext[kWriters] = {};
    int cReceived = 0;
    std::string failure;
    Bytes buffer(1100);
    while (cReceived < kWriters * kPacketsPerWriter && failure.empty()) {
        const DWORD cb = ReadPacket(&g_hci, buffer.data(), static_cast<DWORD>(buffer.size()), 20000);
        if (cb == 0) {
            failure = "no packet within the time-out";
            break;
        }
        if (buffer[0] == HCI_PACKET_EVENT && buffer[1] == 0x13) {
            continue;  // the simulator's Number Of Completed Packets
        }
        if (buffer[0] != HCI_PACKET_ACL || cb < 8) {
            failure = "unexpected packet " + Hex(Bytes(buffer.begin(), buffer.begin() + cb));
            break;
        }
        const int w = ((buffer[1] | (buffer[2] << 8)) & 0x0FFF) - kFirstHandle;
        const int i = buffer[6] | (buffer[7] << 8);
        if (w < 0 || w >= kWriters || buffer[5] != w || i != aNext[w]) {
            failure = "writer " + std::to_string(w) + " packet " + std::to_string(i) +
                      " where " + std::to_string(w >= 0 && w < kWriters ? aNext[w] : -1) +
                      " was due";
            break;
        }
        const Bytes expected = MakeAcl(static_cast<uint16_t>(kFirstHandle + w) | 0x2000,
                                       StressPayload(w, i));
        if (Hex(expected) != Hex(Bytes(buffer.begin(), buffer.begin() + cb))) {
            failure = "packet " + std::to_string(i) + " of writer " + std::to_string(w) +
                      " changed";
            break;
        }
        aNext[w]++;
        cReceived++;
    }
    fStop = true;
    if (!failure.empty()) {
        // Let blocked writers go before joining them.
        ReleaseWaiters(&g_hci);
    }
    for (auto& writer : writers) {
        writer.join();
    }
    sleeper.join();
    ASSERT_EQ("", failure);
    EXPECT_EQ(0, cFailedWrites.load());

    const sim::Stats during = m_sim->GetStats();
    EXPECT_EQ(static_cast<uint64_t>(kWriters * kPacketsPerWriter), during.aclIn);
    EXPECT_EQ(0u, during.packetsWhileAsleep);
    EXPECT_EQ(0u, Recoveries());
    // How often each side woke the other depends on the machine's load; it is
    // printed, not asserted.
    std::printf("sleeps %llu, host wake-ups %llu, controller wake-ups %llu, crossed %llu\n",
                static_cast<unsigned long long>(during.sleepAckReceived),
                static_cast<unsigned long long>(during.wakeUpIndReceived),
                static_cast<unsigned long long>(during.wakeUpAckReceived),
                static_cast<unsigned long long>(during.crossedWakeUps));

    // After the churn both sides still agree on the sleep state: the
    // controller wakes the host, then the host wakes the controller.
    // The sleeper's last offer may still be pending or already taken.
    const auto putBothToSleep = [this] {
        const auto settled = [](const sim::Stats& s) {
            return s.sleepState == sim::SleepState::kAwake ||
                   s.sleepState == sim::SleepState::kAsleep;
        };
        const auto asleep = [](const sim::Stats& s) {
            return s.sleepState == sim::SleepState::kAsleep;
        };
        return m_sim->WaitUntil(settled, std::chrono::milliseconds(10000)) &&
               (m_sim->GetSleepState() == sim::SleepState::kAsleep || m_sim->RequestSleep()) &&
               m_sim->WaitUntil(asleep, std::chrono::milliseconds(10000)) &&
               WaitUntil([] { return SleepState() == SLEEP_STATE_ASLEEP; });
    };
    const auto readSkippingCompletions = [] {
        Bytes packet;
        do {
            packet = ReadData();
        } while (packet.size() > 1 && packet[0] == HCI_PACKET_EVENT && packet[1] == 0x13);
        return packet;
    };
    ASSERT_TRUE(putBothToSleep());
    m_sim->InjectAcl(0x0007, Pattern(20, 1));
    EXPECT_EQ(Hex(sim::MakeAcl(0x0007, 0x2, Pattern(20, 1))), Hex(readSkippingCompletions()));

    ASSERT_TRUE(putBothToSleep());
    const Bytes last = MakeAcl(kFirstHandle, StressPayload(0, 0));
    ASSERT_TRUE(WritePacket(&g_hci, last.data(), static_cast<LONG>(last.size()), 20000));
    EXPECT_EQ(Hex(MakeAcl(kFirstHandle | 0x2000, StressPayload(0, 0))),
              Hex(readSkippingCompletions()));

    const sim::Stats after = m_sim->GetStats();
    EXPECT_EQ(during.wakeUpAckReceived + 1, after.wakeUpAckReceived);
    EXPECT_EQ(during.wakeUpIndReceived + 1, after.wakeUpIndReceived);
    EXPECT_EQ(0u, after.packetsWhileAsleep);
    EXPECT_EQ(0u, Recoveries());
}

}  // namespace
}  // namespace transport_test
