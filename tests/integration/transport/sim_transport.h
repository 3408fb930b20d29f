// The transport engine's link opened on the controller simulator's line.
#pragma once

#include <future>
#include <memory>

#include "sim/controller.h"
#include "sim/pty_link.h"
#include "unit/transport/transport_fixture.h"

namespace transport_test {

class SimTransportTest : public TransportTest {
protected:
    void TearDown() override;

    // Starts the simulator with the given settings and opens the link on it.
    void StartSim(sim::Config config = {}, LinkOptions options = {});

    static std::future<DWORD> ReadAsync(Bytes* pBuffer, DWORD dwTimeout);
    // The next packet that is not a Number Of Completed Packets event (the
    // simulator sends one for every ACL packet it takes); empty on none.
    static Bytes ReadData(DWORD dwTimeout = 10000);

    std::unique_ptr<sim::Controller> m_sim;
    std::unique_ptr<sim::PtyLink> m_simLink;
};

}  // namespace transport_test
