// The pty adapter, with the test as the host on the slave side.
#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <iostream>

#include "sim_test_util.h"

namespace {

using namespace std::chrono_literals;
using simtest::H;

constexpr auto kWait = 10s;  // a bound for waits on real conditions, never reached when things work

// Raw mode is needed for binary packets: a tty's default mode echoes input, translates some bytes
// and holds a line back until its newline. The caller owns the descriptor.
sim::UniqueFd OpenHostSide(const std::string& path) {
    sim::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
    EXPECT_TRUE(fd) << path;
    termios t{};
    tcgetattr(fd.Get(), &t);
    cfmakeraw(&t);
    tcsetattr(fd.Get(), TCSANOW, &t);
    return fd;
}

// A write may take only part of the data, hence the loop. A failed ASSERT returns from this helper
// only; the calling test goes on.
void WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        ASSERT_GT(n, 0);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Exactly n bytes, or fewer when kWait passes first.
sim::Bytes ReadBytes(int fd, size_t n) {
    sim::Bytes out;
    auto deadline = sim::Clock::now() + kWait;
    while (out.size() < n && sim::Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short polls let the loop look at the deadline about every 100 ms even when nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[65536];
        // Never asks for more than is still missing, so bytes of a following answer stay in the
        // pty for the next call.
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// The length byte 0x22 announces 34 parameter bytes; with the four header bytes that makes 38, so
// the test below has 37 cuts.
const sim::Bytes kCodecConfig =
    H("0106fd22000101401f0000010001000010000100001000010001001000010000100011000100");

TEST(SimPtyLink, CommandWrittenInTwoPiecesAtEveryOffsetIsParsed) {
    sim::Controller controller;
    sim::PtyLink link(controller);
    sim::UniqueFd host = OpenHostSide(link.SlavePath());
    for (size_t cut = 1; cut < kCodecConfig.size(); ++cut) {
        // The byte count runs on over the rounds, so the wait below is relative to this value.
        uint64_t before = controller.GetStats().bytesIn;
        WriteAll(host.Get(), kCodecConfig.data(), cut);
        // The first piece must have been read on its own before the rest.
        ASSERT_TRUE(controller.WaitUntil([&](const sim::Stats& s) { return s.bytesIn == before + cut; }, kWait));
        WriteAll(host.Get(), kCodecConfig.data() + cut, kCodecConfig.size() - cut);
        // Each round adds one command and cut starts at 1, so after the round for cut the total
        // equals cut.
        ASSERT_TRUE(controller.WaitUntil([&](const sim::Stats& s) { return s.commands == cut; }, kWait));
        EXPECT_EQ(controller.Commands().back(), kCodecConfig) << "cut at " << cut;
        // Reading the answer also empties the line; left there, it would be taken for the next
        // round's answer.
        EXPECT_EQ(ReadBytes(host.Get(), 7), H("040e040106fd00")) << "cut at " << cut;
    }
    EXPECT_EQ(controller.GetStats().garbageBytes, 0u);
}

TEST(SimPtyLink, SplitAnswerArrivesWholeAndInOrder) {
    sim::Controller controller;
    sim::PtyLink link(controller);
    sim::UniqueFd host = OpenHostSide(link.SlavePath());
    controller.SplitNext({}, 100us);
    const sim::Bytes reset = H("01030c00");
    WriteAll(host.Get(), reset.data(), reset.size());
    // ReadBytes gathers bytes over as many reads as it takes, so this checks content and order,
    // not where the answer was split.
    EXPECT_EQ(ReadBytes(host.Get(), 7), H("040e0401030c00"));
}

TEST(SimPtyLink, LineSettingsShowWhatTheHostSet) {
    sim::Controller controller;
    sim::PtyLink link(controller);
    sim::UniqueFd host = OpenHostSide(link.SlavePath());
    struct Case {
        speed_t speed;
        bool flow;
        unsigned baud;
    };
    // The second case changes both the speed and the flow control, so settings remembered from the
    // first would fail.
    for (Case c : {Case{B921600, true, 921600}, Case{B115200, false, 115200}}) {
        termios t{};
        ASSERT_EQ(tcgetattr(host.Get(), &t), 0);
        cfsetispeed(&t, c.speed);
        cfsetospeed(&t, c.speed);
        t.c_cflag = c.flow ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
        ASSERT_EQ(tcsetattr(host.Get(), TCSANOW, &t), 0);
        sim::SerialSettings s = link.LineSettings();
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.baud, c.baud);
        EXPECT_EQ(s.crtscts, c.flow);
        EXPECT_TRUE(s.raw);
    }
    EXPECT_EQ(link.LineSettings().ToString(), "baud=115200 crtscts=0 raw=1 format=8N1");
}

TEST(SimPtyLink, UnlimitedSourceDeliversEveryPacketInSequence) {
    sim::Config config;
    // Packets of 1000 payload bytes take 1005 on the line with the five header bytes; 1000 is
    // 0x03E8, hence e8 03 in the length field.
    config.aclPerHandle[0x0001] = sim::AclSettings{sim::AclMode::kSource, 1000, 0};
    sim::Controller controller(config);
    sim::PtyLink link(controller);
    sim::UniqueFd host = OpenHostSide(link.SlavePath());
    tcflush(host.Get(), TCIFLUSH);  // whatever was sent before the host was there
    // Find a packet start: flushing may have cut one.
    sim::Bytes stream = ReadBytes(host.Get(), 1005 * 300);
    ASSERT_EQ(stream.size(), 1005u * 300);
    size_t at = 0;
    while (at + 5 < stream.size() && !(stream[at] == 0x02 && stream[at + 1] == 0x01 && stream[at + 2] == 0x20 &&
                                       stream[at + 3] == 0xE8 && stream[at + 4] == 0x03)) {
        ++at;
    }
    // In an unbroken run of 1005-byte packets a start lies within the first 1005 bytes, wherever
    // the flush cut in.
    ASSERT_LT(at, 1005u);
    uint32_t expected = 0;
    bool first = true;
    for (; at + 1005 <= stream.size(); at += 1005) {
        ASSERT_EQ(sim::ToHex(sim::Bytes(stream.begin() + at, stream.begin() + at + 5)), "020120e803") << at;
        // The payload begins with a little-endian sequence number. The top byte is widened before
        // its shift, as shifting an int by 24 could reach the sign bit.
        uint32_t seq = stream[at + 5] | stream[at + 6] << 8 | stream[at + 7] << 16 | static_cast<uint32_t>(stream[at + 8]) << 24;
        // The first number only sets the start, because the flush dropped an unknown number of
        // packets; from then on each must be one higher, so a lost or repeated packet shows.
        if (!first) {
            EXPECT_EQ(seq, expected) << at;
        }
        first = false;
        expected = seq + 1;
    }
}

TEST(SimPtyLink, StopsWhileTheLineIsFullAndNobodyReads) {
    sim::Config config;
    config.aclPerHandle[0x0001] = sim::AclSettings{sim::AclMode::kSource, 1000, 0};
    sim::Controller controller(config);
    // Held by pointer so that the link can be destroyed in mid-test while the controller lives on
    // for its counters. No host opens the slave, so nothing drains the line.
    auto link = std::make_unique<sim::PtyLink>(controller);
    // A pty holds a few KiB: by then the writer is, or is about to be, stuck.
    ASSERT_TRUE(controller.WaitUntil([](const sim::Stats& s) { return s.aclOut >= 8; }, kWait));
    link.reset();  // must not hang in a blocked write
    std::cerr << "acl packets out before the stop: " << controller.GetStats().aclOut << "\n";
}

TEST(SimPtyLink, OpensAGivenTtyPath) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Both ends have an owner from here on, so a failing ASSERT below leaks neither.
    sim::UniqueFd hostSide(master), other(slave);
    char name[256];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    termios t{};
    // The settings belong to the tty, not to the descriptor, so raw mode set here also holds for
    // the link, which opens the same tty by name.
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);

    sim::Controller controller;
    // The roles are turned round: the test keeps the master as the host, and the link opens an
    // existing slave instead of making a pty.
    sim::PtyLink link(controller, sim::PtyOptions{name, false});
    EXPECT_EQ(link.SlavePath(), name);
    const sim::Bytes reset = H("01030c00");
    WriteAll(hostSide.Get(), reset.data(), reset.size());
    EXPECT_EQ(ReadBytes(hostSide.Get(), 7), H("040e0401030c00"));
    EXPECT_TRUE(link.Error().empty());
}

TEST(SimPtyLink, MissingPathIsAClearError) {
    sim::Controller controller;
    try {
        sim::PtyLink link(controller, sim::PtyOptions{"/nonexistent/tty", false});
        FAIL() << "opened a missing path";
    } catch (const std::system_error& e) {
        // The constructor must throw, and the message must carry the path, as the text of the
        // error code alone would not tell which device was missing.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/tty"), std::string::npos) << e.what();
    }
}

}  // namespace
