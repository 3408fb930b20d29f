// The H4 endpoint with a client written here, on a unix socket and on a
// pseudo-terminal: an HCI Reset (whose Command Complete comes only after
// the driver's configuration), a command, and ACL data over a connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <optional>
#include <thread>

#include "host/lib/hci_packets.h"
#include "host_fixture.h"
#include "integration/support/host_process.h"
#include "sim/control.h"
#include "sim/h4.h"
#include "sim/unique_fd.h"

namespace hosttest {
namespace {

using qzv::host::Bytes;
using std::chrono::milliseconds;

// The test's end of the H4 stream.
class Client {
public:
    // Takes over the descriptor; an empty one marks a failed connect or open, which Valid()
    // reports.
    explicit Client(sim::UniqueFd fd) : m_fd(std::move(fd)) {}
    bool Valid() const { return static_cast<bool>(m_fd); }

    bool Send(const Bytes& packet)
    {
        size_t done = 0;
        // A write may accept only part of the packet, so the rest is sent until all of it is out
        // or a write fails.
        while (done < packet.size()) {
            ssize_t n = ::write(m_fd.Get(), packet.data() + done, packet.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next whole packet from the host; nullopt after the limit.
    std::optional<Bytes> Receive(std::chrono::seconds limit = std::chrono::seconds(10))
    {
        // Fixed once, so a packet trickling in piece by piece cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is looked at before polling, because one read can bring several packets
            // and the socket may then stay silent.
            if (std::optional<Bytes> packet = TakePacket()) {
                return packet;
            }
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd.Get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            uint8_t chunk[2048];
            ssize_t got = ::read(m_fd.Get(), chunk, sizeof chunk);
            // A read of zero means the host closed the connection, so an empty result stands for a
            // close or an error as well as for a time-out.
            if (got <= 0) {
                return std::nullopt;
            }
            m_buffer.insert(m_buffer.end(), chunk, chunk + got);
        }
    }

    // The next packet for which keep holds; others are passed over.
    template <typename Pred>
    std::optional<Bytes> ReceiveUntil(Pred keep)
    {
        // Each Receive gets its own ten seconds, so the whole wait can be longer while other
        // packets keep coming. Those passed over are lost to later calls.
        while (std::optional<Bytes> packet = Receive()) {
            if (keep(*packet)) {
                return packet;
            }
        }
        return std::nullopt;
    }

private:
    // Cuts one packet off the front of the buffer, or leaves the buffer untouched until the packet
    // is complete.
    std::optional<Bytes> TakePacket()
    {
        if (m_buffer.empty()) {
            return std::nullopt;
        }
        // Header bytes after the type byte: two for an event (4), four for ACL data (2), three for
        // the rest.
        size_t header = m_buffer[0] == 4 ? 2 : m_buffer[0] == 2 ? 4 : 3;
        if (m_buffer.size() < 1 + header) {
            return std::nullopt;
        }
        // An event's length is its third byte, counting the type. ACL data has a 16-bit length,
        // low byte first: BC 02 is 700, which makes a packet of 1 + 4 + 700 = 705 bytes.
        size_t length = m_buffer[0] == 4 ? m_buffer[2] : m_buffer[0] == 2 ? (m_buffer[3] | m_buffer[4] << 8) : m_buffer[3];
        if (m_buffer.size() < 1 + header + length) {
            return std::nullopt;
        }
        Bytes packet(m_buffer.begin(), m_buffer.begin() + static_cast<long>(1 + header + length));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(packet.size()));
        return packet;
    }

    sim::UniqueFd m_fd;
    // Bytes received but not yet handed out; the first is always taken as a type byte, so only
    // whole packets may be removed.
    Bytes m_buffer;
};

Client ConnectUnix(const std::string& path)
{
    sim::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Emptying the descriptor is how the failure reaches the caller, through Valid().
        fd.Reset();
    }
    return Client(std::move(fd));
}

Client OpenPty(const std::string& path)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    sim::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio;
    // Raw mode turns off echo, line editing and character translation. Otherwise the terminal
    // would act on packet bytes: the 0x03 in a Reset's opcode, for one, is the usual interrupt
    // character.
    if (fd && ::tcgetattr(fd.Get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd.Get(), TCSANOW, &tio);
    }
    return Client(std::move(fd));
}

// False for a packet that does not parse as a Command Complete, as well as for one that answers
// another opcode.
bool Answers(const Bytes& packet, uint16_t opcode)
{
    std::optional<qzv::host::CommandComplete> complete = qzv::host::ParseCommandComplete(packet);
    return complete && complete->opcode == opcode;
}

// Opcodes of the commands the simulator has recorded, oldest first as the checks on the result
// expect.
std::vector<uint16_t> SimCommands(sim::ControlClient& control)
{
    std::string answer = control.Request("commands");
    std::vector<uint16_t> opcodes;
    std::istringstream words(answer);
    std::string word;
    // Steps over the first two words of the answer; the commands follow as hex words.
    words >> word >> word;
    while (words >> word) {
        Bytes bytes;
        // Words that are not hex or are too short are skipped. Byte 0 is the packet type, so 01 03
        // 0C 00 gives 0x0C03.
        if (sim::ParseHex(word, &bytes) && bytes.size() >= 3) {
            opcodes.push_back(static_cast<uint16_t>(bytes[1] | bytes[2] << 8));
        }
    }
    return opcodes;
}

// The parameter names the kind of endpoint, so the same client session runs over both.
class H4EndpointTest : public HostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(H4EndpointTest, CarriesResetCommandAndAclForAClient)
{
    const bool pty = std::string(GetParam()) == "pty";
    const std::string spec = pty ? "pty" : "unix:" + Path("h4.sock");
    HostProcess host({"--h4", spec, "--ctl", Path("ctl"), "--driver-log", Path("driver.log")}, m_dir);
    std::optional<std::string> where = host.Value("h4: ");
    std::optional<std::string> simControl = host.Value("sim-control: ");
    ASSERT_TRUE(where && simControl && host.WaitForLine("ready")) << host.Output();
    // Cuts off the kind and its colon, four characters for a pseudo-terminal and five for a unix
    // socket, leaving the path to open.
    Client client = pty ? OpenPty(where->substr(4)) : ConnectUnix(where->substr(5));
    ASSERT_TRUE(client.Valid()) << *where;
    sim::ControlClient control(*simControl);
    // Drops the commands recorded during bring-up, so that the client's Reset comes first in the
    // list read below.
    ASSERT_TRUE(control.Command("clear-commands"));
    ASSERT_TRUE(control.Command("acl echo"));

    // The client's Reset: by the time its Command Complete arrives, the
    // driver has configured the controller (the version query first).
    ASSERT_TRUE(client.Send(qzv::host::MakeReset()));
    std::optional<Bytes> reset = client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x0C03); });
    ASSERT_TRUE(reset.has_value()) << host.Output();
    EXPECT_EQ(reset->back(), 0x00);
    std::vector<uint16_t> sent = SimCommands(control);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], 0x0C03);
    EXPECT_EQ(sent[1], 0x1001);

    ASSERT_TRUE(client.Send(qzv::host::MakeReadBdAddr()));
    std::optional<Bytes> address = client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x1009); });
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(qzv::host::FormatAddress(*qzv::host::ParseBdAddrComplete(*address)), "00:1A:7D:DA:71:13");

    const qzv::host::BdAddr peer{0x00, 0x1A, 0x7D, 0x00, 0x00, 0x01};
    ASSERT_TRUE(client.Send(qzv::host::MakeCreateConnection(peer, 1, 0x1234)));
    std::optional<qzv::host::ConnectionComplete> connection;
    // The predicate stores its parse result in connection as a side effect, and the returned
    // packet is not needed. If no Connection Complete arrives, connection stays empty and the next
    // assertion fails.
    client.ReceiveUntil([&](const Bytes& p) { return (connection = qzv::host::ParseConnectionComplete(p)).has_value(); });
    ASSERT_TRUE(connection.has_value());
    ASSERT_EQ(connection->status, 0);
    Bytes payload(700);
    for (size_t i = 0; i < payload.size(); ++i) {
        // The values wrap at a byte, so index 20 gives 265 - 256 = 9. As 13 is odd, the pattern
        // repeats only after 256 bytes, which makes lost or shifted data show.
        payload[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    ASSERT_TRUE(client.Send(qzv::host::MakeAclData(connection->handle, 2, payload)));
    // Events that arrive before the echo are passed over; type 2 is ACL data.
    std::optional<Bytes> echoed = client.ReceiveUntil([](const Bytes& p) { return p[0] == 0x02; });
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(qzv::host::ParseAclData(*echoed)->payload, payload);

    // After the bring-up the host sent nothing of its own: every command
    // the controller saw outside the driver's configuration is the client's.
    sent = SimCommands(control);
    // The list still reaches back to clear-commands, so a count of one rules out a second Reset
    // from the host.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x0C03), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x1009), 1);
    // Create Connection is the client's last command; the ACL data sent after it is not a command.
    EXPECT_EQ(sent.back(), 0x0405);

    // This test ends the host with SIGINT and the others use SIGTERM; both must give exit code 0.
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Endpoints, H4EndpointTest, ::testing::Values("unix", "pty"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Becomes the suffix of the test's name, so a failure shows which
                             // endpoint it was.
                             return std::string(info.param);
                         });

TEST_F(HostTest, UnixEndpointDropsAClientThatSendsAnEventPacket)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--ctl", Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    ASSERT_TRUE(host.WaitForLine("ready")) << host.Output();
    Client bad = ConnectUnix(Path("h4.sock"));
    // A well-formed event with no parameters: only its type is wrong, since events travel from
    // controller to host.
    ASSERT_TRUE(bad.Send({0x04, 0x0E, 0x00}));
    EXPECT_FALSE(bad.Receive().has_value());  // closed by the host
    // Receive also comes back empty after a time-out, so this line is what shows that the host
    // dropped the client on purpose.
    EXPECT_TRUE(host.WaitForLine("h4: 0x04 is not a host packet type; dropping the client"));
    // The next client is served.
    Client good = ConnectUnix(Path("h4.sock"));
    // A full command and answer is needed here, since connecting alone would not show that the
    // host serves this client.
    ASSERT_TRUE(good.Send(qzv::host::MakeReadBdAddr()));
    EXPECT_TRUE(good.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x1009); }).has_value());
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A recovery resets the controller beneath the client: it hears of it as
// a Hardware Error, and its Reset afterwards is answered.
TEST_F(HostTest, UnixEndpointTellsItsClientOfARecoveryWithAHardwareError)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--ctl", Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    std::optional<std::string> simControl = host.Value("sim-control: ");
    ASSERT_TRUE(simControl && host.WaitForLine("ready")) << host.Output();
    Client client = ConnectUnix(Path("h4.sock"));
    // An answer shows the host has taken the client.
    ASSERT_TRUE(client.Send(qzv::host::MakeReadBdAddr()));
    ASSERT_TRUE(client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x1009); }).has_value());

    sim::ControlClient control(*simControl);
    // Provokes the fault from the simulator's side; the client itself sends nothing wrong.
    ASSERT_TRUE(control.Command("garbage"));
    // The first event after the fault; how long the recovery takes is not
    // this test's concern (a close may wait out a request's time-out).
    std::optional<Bytes> error = client.Receive(std::chrono::seconds(60));
    ASSERT_TRUE(error.has_value()) << host.Output();
    // Event 0x10, Hardware Error, with one parameter byte of zero. Receive is used without a
    // filter, so any other packet arriving first fails the test.
    EXPECT_EQ(*error, (Bytes{0x04, 0x10, 0x01, 0x00}));
    EXPECT_TRUE(host.WaitForLine("h4: the transport was restarted; Hardware Error sent to the client"));

    // Sent on the same connection as before, which shows that the client was kept through the
    // recovery.
    ASSERT_TRUE(client.Send(qzv::host::MakeReset()));
    std::optional<Bytes> reset = client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x0C03); });
    ASSERT_TRUE(reset.has_value()) << host.Output();
    EXPECT_EQ(reset->back(), 0x00);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// The commands the stack wrote and the Command Complete / Status events it
// read, in order, from the host's capture: "c0c03" for a command, "a0c03"
// for an answer (any other record is left out). The host's own bring-up
// (Reset, Read BD_ADDR) comes first.
std::vector<std::string> CommandFlow(const std::string& capture)
{
    std::string error;
    std::vector<std::string> flow;
    for (const SnoopRecord& r : ReadBtsnoop(capture, &error)) {
        const Bytes& p = r.packet;
        char text[8];
        if (!r.received && p.size() >= 3 && p[0] == 0x01) {
            std::snprintf(text, sizeof text, "c%04x", p[1] | p[2] << 8);
        } else if (r.received && p.size() >= 6 && p[0] == 0x04 && p[1] == 0x0E) {
            std::snprintf(text, sizeof text, "a%04x", p[4] | p[5] << 8);
        } else if (r.received && p.size() >= 7 && p[0] == 0x04 && p[1] == 0x0F) {
            std::snprintf(text, sizeof text, "a%04x", p[5] | p[6] << 8);
        } else {
            continue;
        }
        flow.push_back(text);
    }
    return flow;
}

std::vector<uint16_t> AnswerOpcodes(Client& client, size_t count)
{
    std::vector<uint16_t> opcodes;
    while (opcodes.size() < count) {
        std::optional<Bytes> p = client.ReceiveUntil([](const Bytes& b) {
            return b.size() >= 6 && b[0] == 0x04 && (b[1] == 0x0E || b[1] == 0x0F);
        });
        if (!p) {
            break;
        }
        opcodes.push_back((*p)[1] == 0x0E ? ((*p)[4] | (*p)[5] << 8) : ((*p)[5] | (*p)[6] << 8));
    }
    return opcodes;
}

// A host that ignores the command credit (the burst a BLE stack sends
// after its first Reset, in one write): the endpoint passes each command
// on only after the one before it is answered, so every command is
// answered once, in order, and the configuration a Reset brings never
// meets the next command. The slow first answer puts the whole burst in
// the endpoint before any credit comes back.
TEST_F(HostTest, EndpointHoldsCommandsBeyondTheCreditAndAnswersEachOnceInOrder)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--btsnoop", Path("stack.btsnoop"), "--ctl",
                      Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    std::optional<std::string> simControl = host.Value("sim-control: ");
    ASSERT_TRUE(simControl && host.WaitForLine("ready")) << host.Output();
    sim::ControlClient control(*simControl);
    Client client = ConnectUnix(Path("h4.sock"));
    ASSERT_TRUE(client.Send(qzv::host::MakeReset()));
    ASSERT_EQ(AnswerOpcodes(client, 1), (std::vector<uint16_t>{0x0C03})) << host.Output();

    ASSERT_TRUE(control.Command("delay 300"));
    Bytes burst;
    const std::vector<uint16_t> opcodes{0x0C03, 0x0C03, 0x2003, 0x1009, 0x1001};
    for (uint16_t opcode : opcodes) {
        Bytes command = qzv::host::MakeCommand(opcode);
        burst.insert(burst.end(), command.begin(), command.end());
    }
    ASSERT_TRUE(client.Send(burst));
    EXPECT_EQ(AnswerOpcodes(client, opcodes.size()), opcodes) << host.Output();
    host.Signal(SIGTERM);
    ASSERT_EQ(host.Wait(), 0) << host.Output();

    // At the stack's entry points: each command written only after the
    // answer to the one before it was read.
    std::vector<std::string> expected{"c0c03", "a0c03", "c1009", "a1009", "c0c03", "a0c03"};
    for (uint16_t opcode : opcodes) {
        char c[8], a[8];
        std::snprintf(c, sizeof c, "c%04x", opcode);
        std::snprintf(a, sizeof a, "a%04x", opcode);
        expected.insert(expected.end(), {c, a});
    }
    EXPECT_EQ(CommandFlow(Path("stack.btsnoop")), expected);
    std::string log;
    RunCommand("grep -c 'ERROR\\|Failed\\|RECOVER' " + Path("driver.log"), &log);
    EXPECT_EQ(log, "0\n") << "driver log has errors";
}

// A controller that gives no credit (Num_HCI_Command_Packets 0) holds the
// client's next command until an event gives credit again.
TEST_F(HostTest, EndpointHoldsACommandWhileTheControllerGivesNoCredit)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--btsnoop", Path("stack.btsnoop"), "--ctl",
                      Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    std::optional<std::string> simControl = host.Value("sim-control: ");
    ASSERT_TRUE(simControl && host.WaitForLine("ready")) << host.Output();
    sim::ControlClient control(*simControl);
    Client client = ConnectUnix(Path("h4.sock"));
    ASSERT_TRUE(client.Send(qzv::host::MakeReadBdAddr()));
    ASSERT_EQ(AnswerOpcodes(client, 1), (std::vector<uint16_t>{0x1009})) << host.Output();

    // A Command Status of no command with no credit, then the command.
    ASSERT_TRUE(control.Command("raw 040f0400000000"));
    ASSERT_EQ(AnswerOpcodes(client, 1), (std::vector<uint16_t>{0x0000})) << host.Output();
    ASSERT_TRUE(client.Send(qzv::host::MakeReadBdAddr()));
    // The credit back (a Command Complete of no command), then the answer.
    ASSERT_TRUE(control.Command("raw 040e03010000"));
    EXPECT_EQ(AnswerOpcodes(client, 2), (std::vector<uint16_t>{0x0000, 0x1009})) << host.Output();
    host.Signal(SIGTERM);
    ASSERT_EQ(host.Wait(), 0) << host.Output();
    EXPECT_EQ(CommandFlow(Path("stack.btsnoop")),
              (std::vector<std::string>{"c0c03", "a0c03", "c1009", "a1009", "c1009", "a1009", "a0000", "a0000",
                                        "c1009", "a1009"}));
}

// A command whose answer never comes (a controller gone silent) holds the
// client's next one only for the endpoint's bound, then that one goes on.
TEST_F(HostTest, EndpointSendsTheNextCommandWhenNoCreditComesBackForItsBound)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--ctl", Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    std::optional<std::string> simControl = host.Value("sim-control: ");
    ASSERT_TRUE(simControl && host.WaitForLine("ready")) << host.Output();
    sim::ControlClient control(*simControl);
    ASSERT_TRUE(control.Command("silence on"));
    ASSERT_TRUE(control.Command("clear-commands"));
    Client client = ConnectUnix(Path("h4.sock"));
    Bytes both = qzv::host::MakeReadBdAddr();
    Bytes name = qzv::host::MakeCommand(0x0C14);
    both.insert(both.end(), name.begin(), name.end());
    ASSERT_TRUE(client.Send(both));
    EXPECT_TRUE(host.WaitForLine("h4: no answer has given command credit back for 10 s; the next command goes on",
                                 std::chrono::seconds(30)))
        << host.Output();
    // The note comes just before the send: the controller has the second
    // command soon after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<uint16_t> seen;
    while ((seen = SimCommands(control)).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{0x1009, 0x0C14}));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// The Linux kernel's set-up of a controller attached to the endpoint (what
// hci_uart's H4 sends after btattach, for a BR/EDR controller without LE,
// as the simulator is): every command answered with status 0 and return
// parameters of the length the HCI defines for it.
TEST_F(HostTest, EndpointAnswersTheLinuxSetupSequenceInFull)
{
    struct Step {
        uint16_t opcode;
        Bytes params;
        size_t returnLength;  // status included
    };
    const Step steps[] = {
        {0x0C03, {}, 1},           {0x1003, {}, 9},          {0x1001, {}, 9},
        {0x1009, {}, 7},           {0x1005, {}, 8},          {0x0C23, {}, 4},
        {0x0C14, {}, 249},         {0x0C25, {}, 3},          {0x0C38, {}, 2},
        {0x0C39, {}, 5},           {0x0C05, {0x00}, 1},      {0x0C16, {0x00, 0x7D}, 1},
        {0x1002, {}, 65},          {0x0C01, Bytes(8, 0xFF), 1},
        {0x0C0D, {0, 0, 0, 0, 0, 0, 1}, 5},                  {0x080F, {0x05, 0x00}, 1},
        {0x0C1B, {}, 5},           {0x0C46, {}, 2},          {0x0C12, {0, 0, 0, 0, 0, 0, 1}, 3},
        {0x1004, {0x01}, 11},
    };
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--ctl", Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    ASSERT_TRUE(host.WaitForLine("ready")) << host.Output();
    Client client = ConnectUnix(Path("h4.sock"));
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "opcode 0x" << std::hex << step.opcode);
        ASSERT_TRUE(client.Send(qzv::host::MakeCommand(step.opcode, step.params)));
        std::optional<Bytes> answer = client.ReceiveUntil([](const Bytes& p) { return p.size() >= 2 && p[1] == 0x0E; });
        ASSERT_TRUE(answer.has_value()) << host.Output();
        ASSERT_GE(answer->size(), 7u);
        EXPECT_EQ((*answer)[4] | (*answer)[5] << 8, step.opcode);
        EXPECT_EQ((*answer)[6], 0x00);
        EXPECT_EQ(answer->size() - 6, step.returnLength);
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A host that does not wait for answers (as noble does once its first
// Reset is answered): Reset, Reset and LE Read Local Supported Features
// back to back. Each Reset's configuration runs on its own; the client
// gets exactly the answers to its commands, in order, and none of the
// configuration's.
TEST_F(HostTest, ClientCommandsBackToBackGetTheirOwnAnswersInOrder)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--ctl", Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    ASSERT_TRUE(host.WaitForLine("ready")) << host.Output();
    Client client = ConnectUnix(Path("h4.sock"));
    ASSERT_TRUE(client.Send(qzv::host::MakeReset()));
    ASSERT_TRUE(client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x0C03); }).has_value());

    Bytes burst = qzv::host::MakeReset();
    for (const Bytes& more : {qzv::host::MakeReset(), qzv::host::MakeCommand(0x2003)}) {
        burst.insert(burst.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(client.Send(burst));
    std::vector<uint16_t> answered;
    while (answered.size() < 3) {
        std::optional<Bytes> packet = client.Receive(std::chrono::seconds(30));
        ASSERT_TRUE(packet.has_value()) << host.Output();
        if (std::optional<uint16_t> opcode = qzv::host::AnsweredOpcode(*packet)) {
            answered.push_back(*opcode);
        }
    }
    EXPECT_EQ(answered, (std::vector<uint16_t>{0x0C03, 0x0C03, 0x2003}));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    std::string log;
    ASSERT_EQ(RunCommand("cat " + Path("driver.log"), &log), 0);
    for (const char* line : {"StartScript Failed", "ERROR", "RECOVER BT"}) {
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// A host that answers trouble with a Reset, as Linux-style hosts do: one
// Reset while the recovery runs (its command timer ran out) and one after
// the Hardware Error. Both reach the driver around the restart's own Reset;
// each is served after the configuration before it, so one garbage byte
// costs one recovery, every Reset is answered once, and traffic comes back.
TEST_F(HostTest, RetryingHostRecoversFromOneGarbageByteWithOneRecovery)
{
    HostProcess host({"--h4", "unix:" + Path("h4.sock"), "--ctl", Path("ctl"), "--driver-log", Path("driver.log")},
                     m_dir);
    std::optional<std::string> simControl = host.Value("sim-control: ");
    size_t next = 0;
    ASSERT_TRUE(simControl && host.WaitForLine("ready", &next)) << host.Output();
    Client client = ConnectUnix(Path("h4.sock"));
    ASSERT_TRUE(client.Send(qzv::host::MakeReset()));
    ASSERT_TRUE(client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x0C03); }).has_value());

    sim::ControlClient control(*simControl);
    ASSERT_TRUE(control.Command("garbage"));
    ASSERT_TRUE(host.WaitForLine("stack: service stop: the driver's recovery", &next, std::chrono::seconds(60)))
        << host.Output();
    ASSERT_TRUE(client.Send(qzv::host::MakeReset()));  // during the recovery

    int resetsAnswered = 0;
    bool hardwareError = false;
    while (!hardwareError || resetsAnswered < 2) {
        std::optional<Bytes> packet = client.Receive(std::chrono::seconds(60));
        ASSERT_TRUE(packet.has_value()) << "Resets answered " << resetsAnswered << "\n" << host.Output();
        if (*packet == Bytes{0x04, 0x10, 0x01, 0x00}) {
            ASSERT_FALSE(hardwareError) << "a second restart";
            hardwareError = true;
            ASSERT_TRUE(client.Send(qzv::host::MakeReset()));  // after the Hardware Error
        } else if (Answers(*packet, 0x0C03)) {
            EXPECT_EQ(packet->back(), 0x00);
            ++resetsAnswered;
        }
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(qzv::host::MakeReadBdAddr()));
        ASSERT_TRUE(client.ReceiveUntil([](const Bytes& p) { return Answers(p, 0x1009); }).has_value())
            << host.Output();
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    std::string log;
    ASSERT_EQ(RunCommand("cat " + Path("driver.log"), &log), 0);
    size_t recoveries = 0;
    for (size_t at = log.find("RECOVER BT"); at != std::string::npos; at = log.find("RECOVER BT", at + 1)) {
        ++recoveries;
    }
    EXPECT_EQ(recoveries, 1u) << log;
    for (const char* line : {"StartScript Failed", "WaitForSingleObject timeout", "Failed write"}) {
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
}  // namespace hosttest
