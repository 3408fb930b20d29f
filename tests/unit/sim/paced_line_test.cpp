// A paced line keeps the host's direction to the baud rate as well: the
// simulator takes the host's bytes no faster than the line would carry
// them, and the rest waits in the pty.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/pty_link.h"

namespace {

using namespace std::chrono_literals;

TEST(SimPacedLine, TakesTheHostsBytesNoFasterThanTheBaudRate) {
    sim::Controller controller;
    sim::PtyLink link(controller, sim::PtyOptions{"", true});
    sim::UniqueFd host(::open(link.SlavePath().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(host);
    termios t{};
    ASSERT_EQ(tcgetattr(host.Get(), &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, B1200);  // 120 bytes a second
    ASSERT_EQ(tcsetattr(host.Get(), TCSANOW, &t), 0);
    const std::string bytes(512, '\xEE');  // garbage to the controller: counted, not answered
    ASSERT_EQ(::write(host.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    ASSERT_TRUE(controller.WaitUntil([](const sim::Stats& s) { return s.bytesIn > 0; }, 10s));
    // Whatever came first, the line owes at least 0.8 s for it before the
    // next piece; far longer than this look takes.
    EXPECT_LT(controller.GetStats().bytesIn, bytes.size());
}

}  // namespace
