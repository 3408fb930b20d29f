/*
 * Opens the transport's link on a simulated controller, closes it again, and reads packets for the
 * tests. m_simLink is built on *m_sim and m_link opens its slave path, so StartSim goes in that
 * order and TearDown in reverse.
 */
#include "sim_transport.h"

namespace transport_test {

void SimTransportTest::StartSim(sim::Config config, LinkOptions options)
{
    m_sim = std::make_unique<sim::Controller>(std::move(config));
    m_simLink = std::make_unique<sim::PtyLink>(*m_sim);
    ASSERT_TRUE(m_link.Open(m_simLink->SlavePath(), options));
}

void SimTransportTest::TearDown()
{
    // The link first: the close must find the line still there.
    TransportTest::TearDown();
    m_simLink.reset();
    m_sim.reset();
}

// The read fills *pBuffer from another thread: the buffer must live, and keep its size, until the
// future is ready.
std::future<DWORD> SimTransportTest::ReadAsync(Bytes* pBuffer, DWORD dwTimeout)
{
    return std::async(std::launch::async, [pBuffer, dwTimeout] {
        return ReadPacket(&g_hci, pBuffer->data(), static_cast<DWORD>(pBuffer->size()), dwTimeout);
    });
}

Bytes SimTransportTest::ReadData(DWORD dwTimeout)
{
    Bytes buffer(TRANSPORT_MAX_READ_PACKET);
    for (;;) {
        DWORD cb = ReadPacket(&g_hci, buffer.data(), static_cast<DWORD>(buffer.size()), dwTimeout);
        if (cb == 0) {
            return {};
        }
        if (!(buffer[0] == HCI_PACKET_EVENT && buffer[1] == 0x13)) {
            buffer.resize(cb);
            return buffer;
        }
    }
}

}  // namespace transport_test
