// The rate a line is at, as the simulator sees it and keeps to: any rate
// the kernel can hold, with or without a Bxxx code, and whoever set it.
// (termios2 only: the kernel's termbits clash with <termios.h>.)
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/control.h"
#include "sim/pty_link.h"

namespace {

constexpr int kWaitMs = 10000;  // a bound for real conditions, never reached when things work

// The rate as a host sets it with termios2: BOTHER and the number, or the
// rate's Bxxx code.
bool SetRate(int fd, unsigned baud, tcflag_t code = BOTHER)
{
    struct termios2 t = {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    t.c_cflag = (t.c_cflag & ~CBAUD) | code;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

sim::UniqueFd OpenSlave(const std::string& path)
{
    return sim::UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY));
}

// Exactly n bytes from the line, or fewer once kWaitMs has passed.
size_t ReadBytes(int fd, size_t n)
{
    size_t got = 0;
    uint8_t buffer[256];
    while (got < n) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            break;
        }
        const ssize_t r = ::read(fd, buffer, std::min(sizeof buffer, n - got));
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

TEST(SimLineRate, ShowsEveryRateTheKernelHolds)
{
    sim::Controller controller;
    sim::PtyLink link(controller);
    sim::UniqueFd host = OpenSlave(link.SlavePath());
    ASSERT_TRUE(host);
    struct Case {
        unsigned baud;
        tcflag_t code;
    };
    // cfgetospeed reads BOTHER for the second kind, not a rate.
    for (Case c : {Case{921600, B921600}, Case{921600, BOTHER}, Case{1843200, BOTHER},
                   Case{3686400, BOTHER}, Case{250000, BOTHER}, Case{0, B0}}) {
        ASSERT_TRUE(SetRate(host.Get(), c.baud, c.code)) << c.baud;
        const sim::SerialSettings s = link.LineSettings();
        EXPECT_TRUE(s.valid) << c.baud;
        EXPECT_EQ(s.baud, c.baud) << "code 0" << std::oct << c.code;
    }
}

// Another opener of the slave (a process whose stale port path now names
// this pty, say) sets 115200 while the host's driver believes the line at
// 921600: the paced line keeps to the new rate, and says so.
TEST(SimLineRate, ARateSetByAnotherOpenerIsKeptToAndCounted)
{
    sim::Controller controller;
    sim::PtyLink link(controller, sim::PtyOptions{"", true});
    sim::UniqueFd host = OpenSlave(link.SlavePath());
    ASSERT_TRUE(host);
    ASSERT_TRUE(SetRate(host.Get(), 921600, B921600));
    const sim::Bytes piece(64, 0x55);
    controller.InjectRaw(piece);
    ASSERT_EQ(ReadBytes(host.Get(), piece.size()), piece.size());
    EXPECT_EQ(link.PacedRateChanges(), 0u);

    {
        sim::UniqueFd other = OpenSlave(link.SlavePath());
        ASSERT_TRUE(other);
        ASSERT_TRUE(SetRate(other.Get(), 115200, B115200));
    }
    controller.InjectRaw(piece);
    ASSERT_EQ(ReadBytes(host.Get(), piece.size()), piece.size());
    EXPECT_EQ(link.LineSettings().baud, 115200u);
    EXPECT_EQ(link.PacedRateChanges(), 1u);
    sim::ControlTargets targets{controller};
    targets.link = &link;
    EXPECT_EQ(sim::ExecuteControlCommand(targets, "line"),
              "ok baud=115200 crtscts=0 raw=1 format=8N1 paced_rate_changes=1");
}

}  // namespace
