// The control language, and the channel over a unix socket.
#include "sim/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "sim_test_util.h"

namespace {

using namespace std::chrono_literals;
using simtest::Drain;
using Replies = std::vector<std::string>;

// ControlTargets gets just the controller here, neither a line nor a quit handler. That is why
// "line" answers "error no line" and "quit" counts as a mistake in the tests using this helper.
std::string Exec(sim::Controller& c, const std::string& line) {
    return sim::ExecuteControlCommand(sim::ControlTargets{c}, line);
}

TEST(SimControlCommands, KnobsReachTheController) {
    sim::Controller c;
    struct Case {
        const char* line;
        std::function<bool(const sim::Config&)> check;
    };
    // The rows run in order on one controller, so settings pile up and "silence off" needs the row
    // before it to have something to undo. A trailing handle on an acl command selects the
    // per-handle entry: "acl source 100 0 7" means size 100, rate 0, handle 7. If that entry is
    // missing, at() throws and the test fails.
    const Case cases[] = {
        {"silence on", [](const sim::Config& k) { return k.silent; }},
        {"silence off", [](const sim::Config& k) { return !k.silent; }},
        {"idle-sleep 200", [](const sim::Config& k) { return k.idleSleep == 200ms; }},
        {"idle-sleep off", [](const sim::Config& k) { return k.idleSleep == 0ms; }},
        {"wake-answer off", [](const sim::Config& k) { return !k.answerWakeUp; }},
        {"acl echo", [](const sim::Config& k) { return k.acl.mode == sim::AclMode::kEcho; }},
        {"acl source 512 250.5", [](const sim::Config& k) {
             return k.acl.mode == sim::AclMode::kSource && k.acl.size == 512 && k.acl.rate == 250.5;
         }},
        {"acl sink 0x0003", [](const sim::Config& k) { return k.aclPerHandle.at(3).mode == sim::AclMode::kSink; }},
        {"acl source 100 0 7", [](const sim::Config& k) { return k.aclPerHandle.at(7).size == 100; }},
        {"address 01:02:03:0A:0B:0C", [](const sim::Config& k) { return sim::FormatAddress(k.address) == "01:02:03:0A:0B:0C"; }},
        {"lmp-subversion 0x9b0f", [](const sim::Config& k) { return k.lmpSubversion == 0x9B0F; }},
        {"manufacturer 10", [](const sim::Config& k) { return k.manufacturer == 10; }},
        {"version-reply short", [](const sim::Config& k) { return k.versionReply == sim::VersionReply::kShort; }},
        {"version-preface 04 ff 01 00", [](const sim::Config& k) { return sim::ToHex(k.versionPreface) == "04ff0100"; }},
        {"version-preface off", [](const sim::Config& k) { return k.versionPreface.empty(); }},
        {"inquiry-results 5", [](const sim::Config& k) { return k.inquiryResults == 5; }},
        {"time-scale 0.01", [](const sim::Config& k) { return k.timeScale == 0.01; }},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Exec(c, k.line), "ok") << k.line;
        EXPECT_TRUE(k.check(c.GetConfig())) << k.line;
    }
}

TEST(SimControlCommands, ActionsReachTheLine) {
    sim::Controller c;
    EXPECT_EQ(Exec(c, "garbage"), "ok");
    EXPECT_EQ(Exec(c, "garbage 0x34"), "ok");
    EXPECT_EQ(Exec(c, "sleep-byte 0x33"), "ok");
    EXPECT_EQ(Exec(c, "raw 04 0e"), "ok");
    EXPECT_EQ(Exec(c, "oversize 2"), "ok");
    // The sleep byte 33 was requested third but leaves first, ahead of the queued garbage. Garbage
    // without an argument is ff, and "oversize 2" builds event ff with length 02 and the counting
    // payload 00 01.
    EXPECT_EQ(Drain(c), (Replies{"33", "ff", "34", "040e", "04ff020001"}));
    EXPECT_EQ(Exec(c, "vendor-status 0xfd06 0x12"), "ok");
    // Truncation applies to the next packet, so it has to be set before the command arrives. Three
    // bytes of the answer go out: type, event code and length.
    EXPECT_EQ(Exec(c, "truncate"), "ok");
    c.Receive(simtest::H("0106fd00"));
    EXPECT_EQ(Drain(c), (Replies{"040e04"}));
    EXPECT_EQ(Exec(c, "vendor-status 0xfd06 off"), "ok");
    EXPECT_EQ(Exec(c, "split-at 2 0"), "ok");
    c.Receive(simtest::H("0106fd00"));
    EXPECT_EQ(Drain(c), (Replies{"040e", "040106fd00"}));
    EXPECT_EQ(Exec(c, "sleep-now"), "ok");
    // The first request has already ended the awake state, so this one is refused although nobody
    // has drained the offer yet.
    EXPECT_EQ(Exec(c, "sleep-now"), "error not awake");
    EXPECT_EQ(Exec(c, "reset-line 0"), "ok reset-line 0");
    EXPECT_FALSE(c.GetStats().resetLineHigh);
    EXPECT_EQ(Exec(c, "reset-line 1"), "ok reset-line 1");
    EXPECT_EQ(c.GetStats().lineResets, 1u);
}

TEST(SimControlCommands, ObservationAnswersOnOneLine) {
    sim::Controller c;
    c.Receive(simtest::H("01030c00" "01091000"));
    EXPECT_EQ(Exec(c, "commands"), "ok 2 01030c00 01091000");
    EXPECT_EQ(Exec(c, "clear-commands"), "ok");
    EXPECT_EQ(Exec(c, "commands"), "ok 0");
    std::string stats = Exec(c, "stats");
    EXPECT_EQ(stats.rfind("ok sleep_state=awake reset_line=1 bytes_in=8 ", 0), 0u) << stats;
    // The surrounding spaces keep "commands=2" from matching inside a longer key or a number such
    // as 20. The counter survives clear-commands, which empties just the record.
    EXPECT_NE(stats.find(" commands=2 "), std::string::npos) << stats;
    EXPECT_EQ(Exec(c, "connections"), "ok 0");
    EXPECT_EQ(Exec(c, "line"), "error no line");
    EXPECT_EQ(Exec(c, "help").rfind("ok reset-line 0|1; garbage [BYTE]", 0), 0u);
}

TEST(SimControlCommands, MistakesAreErrorsAndChangeNothing) {
    sim::Controller c;
    // Several entries sit outside a numeric range: 256 does not fit a byte, 0x10000 and 70000 do
    // not fit 16 bits. "nan" is a case of its own, because a plain "less than zero" test is false
    // for it.
    const char* bad[] = {
        "", "bogus", "reset-line", "reset-line 2", "garbage 256", "garbage -1", "delay x", "idle-sleep -5",
        "acl", "acl loud", "acl source 10", "acl source 70000 1", "acl echo 1 2", "address 00:11:22",
        "lmp-subversion 0x10000", "time-scale -1", "time-scale nan", "vendor-status 0xfd06", "raw", "raw 0g",
        "split-at", "stats now", "quit",  // quit without a handler
    };
    sim::Config before = c.GetConfig();
    for (const char* line : bad) {
        EXPECT_EQ(Exec(c, line).rfind("error ", 0), 0u) << "'" << line << "' gave " << Exec(c, line);
    }
    sim::Config after = c.GetConfig();
    EXPECT_EQ(after.acl.mode, before.acl.mode);
    EXPECT_EQ(after.lmpSubversion, before.lmpSubversion);
    EXPECT_EQ(after.timeScale, before.timeScale);
    EXPECT_TRUE(Drain(c).empty());
}

class SimControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the XXXXXX, so this must be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/qzvsim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/control";
    }
    void TearDown() override {
        // The server may have removed its socket already, so a failure here is ignored. The file
        // goes first because rmdir refuses a directory that is not empty.
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir, m_path;
};

TEST_F(SimControlChannel, RoundTripThroughTheClient) {
    sim::Controller controller;
    // The server answers while the test thread waits inside Request, so the handler runs on
    // another thread and the count is atomic.
    std::atomic<int> quits{0};
    sim::ControlServer server(sim::ControlTargets{controller, nullptr, [&quits] { ++quits; }}, m_path);
    struct stat st{};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    sim::ControlClient client(m_path);
    sim::ControlClient second(m_path);
    EXPECT_TRUE(client.SetResetLine(false));
    EXPECT_FALSE(controller.GetStats().resetLineHigh);
    EXPECT_TRUE(second.SetResetLine(true));
    EXPECT_TRUE(client.InjectGarbage(0xFF));
    EXPECT_EQ(Drain(controller), (Replies{"ff"}));
    auto stats = client.Stats();
    EXPECT_EQ(stats.at("line_resets"), "1");
    EXPECT_EQ(stats.at("sleep_state"), "awake");
    std::string answer;
    EXPECT_FALSE(client.Command("nonsense", &answer));
    EXPECT_EQ(answer, "error unknown command 'nonsense' (try help)");
    EXPECT_EQ(client.Request("quit"), "ok quit");
    // Checked straight after the reply without waiting, so the handler has to run before "ok quit"
    // reaches the client.
    EXPECT_EQ(quits, 1);
}

TEST_F(SimControlChannel, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot) {
    sim::Controller controller;
    {
        // A socket file that nobody listens on any more.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file and close leaves it behind, which gives a path that exists
        // but refuses connections. The server below must tell this from a live socket and take the
        // path over.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    auto server = std::make_unique<sim::ControlServer>(sim::ControlTargets{controller}, m_path);
    // The failed constructor must leave the path alone: if it removed the file on its way out, the
    // client on the next line could not reach the first server.
    EXPECT_THROW(sim::ControlServer(sim::ControlTargets{controller}, m_path), std::system_error);
    EXPECT_EQ(sim::ControlClient(m_path).Request("commands"), "ok 0");  // the first still serves
    server.reset();
    struct stat st{};
    EXPECT_NE(stat(m_path.c_str(), &st), 0);  // removed on the way out

    std::ofstream(m_path) << "not a socket";
    EXPECT_THROW(sim::ControlServer(sim::ControlTargets{controller}, m_path), std::system_error);
    EXPECT_THROW(sim::ControlClient("/nonexistent/dir/control"), std::system_error);
}

TEST_F(SimControlChannel, OverlongLineIsRefusedAndTheClientDropped) {
    sim::Controller controller;
    sim::ControlServer server(sim::ControlTargets{controller}, m_path);
    sim::ControlClient client(m_path);
    EXPECT_EQ(client.Request(std::string(70000, 'x')), "error line too long");
    // The refusal is delivered before the server closes the connection, so the first request still
    // gets its reply and it is this second one that throws.
    EXPECT_THROW(client.Request("stats"), std::system_error);
    EXPECT_EQ(sim::ControlClient(m_path).Request("commands"), "ok 0");  // the server lives on
}

}  // namespace
