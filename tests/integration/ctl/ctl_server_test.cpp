// qzv-ctl against the control server in this process, which serves the
// driver's stream device QZV1: as the device manager boots it from the
// shipped hive (no stack: the connection stays closed).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ce/host/device_manager.h"
#include "ce/host/registry.h"
#include "host/lib/ctl_path.h"
#include "host/lib/ctl_server.h"
#include "host/qzv-ctl/ctl_client.h"
#include "sim/unique_fd.h"
#include "support/temp_dir.h"
#include "unit/ce/platform_fixture.h"
#include "unit/usage/tool_run.h"

namespace {

using qzv::test::TempDir;

// Gives each test a folder and a socket path of its own, but starts neither device nor server.
// Tests call BootDevice and StartServer as they need them, which lets some of them run with one or
// both absent.
class CtlServerTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // folder that could not be made. TearDown still runs.
        ASSERT_TRUE(m_dir.Ok());
        m_path = m_dir.File("host.ctl");
    }
    void TearDown() override
    {
        // The server goes first because its requests reach into the driver's device, which the
        // device manager is about to take down. Tests that never started a server, or have already
        // reset it, pass through here too; resetting an empty pointer does nothing.
        m_server.reset();
        ce::StopDeviceManager();
        PlatformTest::TearDown();
    }

    // The library directory and both registry files must be in place before the device manager
    // starts, since it boots the driver from them. A failed assertion returns from this helper
    // only, and the calling test carries on.
    void BootDevice()
    {
        std::string error;
        ce::SetLibraryDirectory(QZVHCI_LIBRARY_DIR);
        ASSERT_TRUE(ce::LoadRegFile(QZV_SOURCE_DIR "/reg/platform.reg", &error)) << error;
        ASSERT_TRUE(ce::LoadRegFile(QZV_SOURCE_DIR "/reg/bluetooth.reg", &error)) << error;
        ASSERT_TRUE(ce::StartDeviceManager(&error)) << error;
    }

    void StartServer(uid_t allowedUid = ::geteuid())
    {
        std::string error;
        // The old server is released only after Start has returned. A test that starts a second
        // one on the same path must therefore reset m_server first, or the new one finds the path
        // taken.
        m_server = qzv::host::CtlServer::Start(m_path, allowedUid, &error);
        ASSERT_TRUE(m_server) << error;
    }

    ToolResult Ctl(std::vector<std::string> args)
    {
        // The option goes in front of the request, so an empty list still names the socket and
        // gets "no request" as its answer.
        args.insert(args.begin(), "--ctl=" + m_path);
        return RunTool(QZV_CTL_PROGRAM, args);
    }

    // One raw line to the server, its reply line back.
    std::string Exchange(const std::string& line)
    {
        qzv::host::CtlReply reply;
        std::string error;
        // Sends the line as it stands, without the command line of qzv-ctl in between. A failed
        // call comes back in parentheses, a form no formatted reply has, so a comparison with an
        // expected reply fails and shows the error.
        if (qzv::ctl::Call(m_path, line, &reply, &error) != qzv::ctl::CallResult::kReplied) {
            return "(" + error + ")";
        }
        return qzv::host::FormatCtlReply(reply);
    }

    // Declared before the server and so destroyed after it: the folder outlasts the socket inside
    // it.
    TempDir m_dir;
    std::string m_path;
    std::unique_ptr<qzv::host::CtlServer> m_server;
};

// The rows share one device and one server, and their order matters: "get" reports D4 because the
// row before it set D4, and D1 turns into D0 only because the device comes from D4. The mask 0x17
// has bits 0, 1, 2 and 4 set, hence D0, D1, D2 and D4, with D3 left out.
TEST_F(CtlServerTest, RequestsReachTheStreamDevice)
{
    BootDevice();
    StartServer();
    struct Case {
        std::vector<std::string> args;
        // 0 for a request that was served, 2 for a bad command line or request, 4 for a refusal by
        // the host or the device.
        int exitCode;
        std::string out;
        std::string err;  // a part of it
    } cases[] = {
        {{"caps"}, 0, "D0 D1 D2 D4 (mask 0x17)\n", ""},
        {{"get"}, 0, "D0\n", ""},
        {{"query", "D3"}, 0, "D3 accepted\n", ""},
        // No stack has registered a callback: the state changes, nothing stops.
        {{"set", "D4"}, 0, "D4\n", ""},
        {{"get"}, 0, "D4\n", ""},
        // Switched on from D4, the device takes D1 as full power.
        {{"set", "D1"}, 0, "D0 (asked for D1: QZV1: went to D0 instead)\n", ""},
        {{"address"}, 0, "none\n", ""},
        {{"test-mode", "on"}, 0, "test mode on (a close by the stack leaves the controller running)\n", ""},
        {{"test-mode", "off"}, 0, "test mode off; no connection was left open, nothing closed\n", ""},
        {{"write", "01030c00"}, 4, "", "qzv-ctl: refused: QZV1: took 0 of 4 bytes"},
        {{"set", "D7"}, 2, "", "qzv-ctl: usage: set D0|D1|D2|D3|D4 (see --help)"},
        {{"reboot"}, 2, "", "qzv-ctl: unknown request 'reboot' (see --help)"},
        {{}, 2, "", "qzv-ctl: no request (see --help)"},
        {{"--frob", "get"}, 2, "", "qzv-ctl: unknown option --frob"},
    };
    for (const Case& c : cases) {
        // One row has no arguments, and front() on an empty vector is undefined.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        ToolResult result = Ctl(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
        // An empty part is found in any text, so the rows that leave it empty do not check the
        // error output.
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST_F(CtlServerTest, HelpNamesEveryRequestAndTheExitCodes)
{
    // Runs without --ctl and with no server started: help needs no host.
    ToolResult result = RunTool(QZV_CTL_PROGRAM, {"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* text : {"Usage: qzv-ctl [--ctl PATH]", "caps", "query D0..D4", "set D0..D4",
                             "test-mode on|off", "address", "write HEX", "event set NAME [DATA]",
                             "event reset NAME [DATA]", "  2  bad command line: a bad request",
                             "  3  missing or unusable: no qzv-host is running",
                             "  4  refused: the host or the device refused", "--raw"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

// QZV_CTL names the socket both programs default to; an empty one does not.
TEST_F(CtlServerTest, TheEnvironmentChoosesTheDefaultSocket)
{
    const char* saved = std::getenv("QZV_CTL");
    // Copied at once, because setenv may invalidate the pointer that getenv returned. From here on
    // the pointer only tells whether the variable existed.
    const std::string before = saved ? saved : "";
    ::setenv("QZV_CTL", "/run/other/host.ctl", 1);
    EXPECT_EQ(qzv::host::DefaultCtlPath(), "/run/other/host.ctl");
    ToolResult help = RunTool(QZV_CTL_PROGRAM, {"--help"});
    EXPECT_NE(help.out.find("$QZV_CTL"), std::string::npos) << help.out;
    ::setenv("QZV_CTL", "", 1);
    EXPECT_NE(qzv::host::DefaultCtlPath(), "");
    // The path differs from the one returned a moment ago, so the variable is read at each call
    // and not remembered from the first.
    EXPECT_NE(qzv::host::DefaultCtlPath(), "/run/other/host.ctl");
    // A variable that was absent is removed again, not left empty, so later tests in this process
    // find the environment as it was.
    if (saved) {
        ::setenv("QZV_CTL", before.c_str(), 1);
    } else {
        ::unsetenv("QZV_CTL");
    }
}

TEST_F(CtlServerTest, NoHostAHostWithoutTheDeviceAndAnotherUsersHostAreTold)
{
    ToolResult none = Ctl({"get"});
    // With nobody listening the exit code is 3. Both cases below have a host that answers and
    // refuses, which gives 4.
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_NE(none.err.find("qzv-ctl: no qzv-host is running (" + m_path), std::string::npos)
        << none.err;

    StartServer();  // the device manager has not run
    // The server starts without the device; its absence shows only when a request needs it.
    ToolResult noDevice = Ctl({"get"});
    EXPECT_EQ(noDevice.exitCode, 4);
    EXPECT_NE(noDevice.err.find("refused: QZV1: cannot be opened (error 0x00000037)"),
              std::string::npos)
        << noDevice.err;

    // The first server must be gone before the next one starts on the same path, as Start refuses
    // a path with a live listener.
    m_server.reset();
    // Allows a user id other than that of this process, so the client, which runs as the same user
    // as the test, becomes the stranger.
    StartServer(::geteuid() + 1);
    ToolResult other = Ctl({"get"});
    EXPECT_EQ(other.exitCode, 4);
    EXPECT_NE(other.err.find("refused: this host serves its own user only"), std::string::npos)
        << other.err;
}

TEST_F(CtlServerTest, TheServerChecksTheLineItself)
{
    // No device is booted, yet the answers are bad-request and not a refusal over QZV1: a line is
    // checked before the device is needed.
    StartServer();
    EXPECT_EQ(Exchange("set D9"), "bad-request usage: set D0|D1|D2|D3|D4");
    EXPECT_EQ(Exchange(std::string(5000, 'x')), "bad-request request longer than 4096 bytes");
}

TEST_F(CtlServerTest, NamedEventsAreSetAndHeldByTheHost)
{
    StartServer();
    ToolResult set = Ctl({"event", "set", "SCANINPROGRESS", "2"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, "SCANINPROGRESS set, data 2\n");
    // The event outlives the request: the host holds it as a party does.
    ScopedHandle hEvent(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SCANINPROGRESS"));
    // OpenEventW opens an existing event and never creates one. A valid handle therefore shows
    // that the event still exists after the request that made it has ended.
    ASSERT_NE(hEvent.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(hEvent.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetEventData(hEvent.get()), 2u);

    ToolResult reset = Ctl({"event", "reset", "SCANINPROGRESS"});
    // The reset names no data, so the 2 from the earlier set remains.
    EXPECT_EQ(reset.out, "SCANINPROGRESS reset, data 2\n");
    // A time-out of 0 only polls the state. The event must now be unset.
    EXPECT_EQ(WaitForSingleObject(hEvent.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // One the host makes first is manual-reset: a wait leaves it set.
    EXPECT_EQ(Ctl({"event", "set", "QvxBatteryLowMain"}).exitCode, 0);
    ScopedHandle hLow(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QvxBatteryLowMain"));
    ASSERT_NE(hLow.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(hLow.get(), 0), WAIT_OBJECT_0);
    // The second wait is the real check: an auto-reset event would have been cleared by the first
    // and would time out here.
    EXPECT_EQ(WaitForSingleObject(hLow.get(), 0), WAIT_OBJECT_0);
}

TEST_F(CtlServerTest, TheSocketIsTheUsersOnly)
{
    const std::string dir = m_dir.File("run");
    // Points one level deeper, to a folder that does not exist yet, so that the server has to
    // create it and choose its mode.
    m_path = dir + "/host.ctl";
    StartServer();  // makes the directory
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, which st_mode holds
    // as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    m_server.reset();
    EXPECT_NE(::lstat(m_path.c_str(), &st), 0);  // removed with the server
}

// qzv-ctl run as another user (nobody); its exit status and what it said.
std::pair<int, std::string> CtlAsNobody(const std::string& path, const std::string& errPath)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // The error file is opened while the child still has its rights, and descriptor 2 stays
        // open across execv. The group is changed before the user, since setgid would fail once
        // root is given up. Codes 100 and 101 tell a failed set-up or execv from the exit codes of
        // qzv-ctl.
        if (fd < 0 || ::dup2(fd, 2) < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        const std::string option = "--ctl=" + path;
        // execv needs the list to end with a null pointer.
        const char* argv[] = {QZV_CTL_PROGRAM, option.c_str(), "get", nullptr};
        ::execv(QZV_CTL_PROGRAM, const_cast<char* const*>(argv));
        ::_exit(101);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid, when the child has ended and its output is complete.
    std::string err;
    if (FILE* f = std::fopen(errPath.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            err += line;
        }
        std::fclose(f);
    }
    // A child ended by a signal has no exit status and yields -1, which matches no expected code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// Each guard on its own: the closed directory, the socket's mode, and the
// peer check behind both (the modes are opened up by hand to reach it).
TEST_F(CtlServerTest, AnotherUserIsRefusedByEachGuard)
{
    // Only root may switch the child to another user id.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    const std::string dir = m_dir.File("run");
    m_path = dir + "/host.ctl";
    StartServer();
    // Mode 0711 lets others pass through the folder without listing it. Without that, the client
    // would be stopped here and never get to the guards under test.
    ASSERT_EQ(::chmod(m_dir.File(".").c_str(), 0711), 0);  // the test's own folder
    // Each row opens one more guard on the same running server. With 0700 the directory stops the
    // client; with 0711 the socket's 0600 does, as connecting needs write permission on the
    // socket; with 0666 the connection succeeds and the server turns the user away itself.
    struct Case {
        mode_t dirMode;
        mode_t socketMode;
        const char* err;
    } cases[] = {
        {0700, 0600, "refused: the host's control socket is open to its own user only"},
        {0711, 0600, "refused: the host's control socket is open to its own user only"},
        {0711, 0666, "refused: this host serves its own user only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
        ASSERT_EQ(::chmod(m_path.c_str(), c.socketMode), 0);
        auto [exitCode, err] = CtlAsNobody(m_path, m_dir.File("nobody.err"));
        EXPECT_EQ(exitCode, 4) << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

TEST_F(CtlServerTest, StartRefusesPlacesThatAreNotSafeOrNotFree)
{
    std::string error;
    StartServer();
    // The first server still listens, so its socket must not be taken over. AStaleSocketIsReplaced
    // shows the opposite case.
    EXPECT_FALSE(qzv::host::CtlServer::Start(m_path, &error));
    EXPECT_EQ(error, "another qzv-host listens on " + m_path);
    m_server.reset();

    const std::string open = m_dir.File("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // mkdir has its mode reduced by the umask, while chmod sets exactly the 0755 that the message
    // quotes.
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    EXPECT_FALSE(qzv::host::CtlServer::Start(open + "/host.ctl", &error));
    EXPECT_EQ(error, open + " is open to other users (mode 0755; it must be 0700)");

    const std::string file = m_dir.File("file.ctl");
    { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    EXPECT_FALSE(qzv::host::CtlServer::Start(file, &error));
    EXPECT_EQ(error, file + " exists and is not a socket");

    // A name of 120 characters does not fit into sun_path of a Unix socket address, which holds
    // 108 bytes on Linux.
    EXPECT_FALSE(qzv::host::CtlServer::Start(m_dir.File(std::string(120, 'n')), &error));
    EXPECT_NE(error.find("is empty or too long"), std::string::npos);
}

TEST_F(CtlServerTest, AStaleSocketIsReplaced)
{
    {
        sim::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, m_path.c_str());
        // bind creates the socket's entry in the file system, and closing the descriptor does not
        // remove it. The path is then taken though nobody listens.
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }  // closed without listening: what a host that ended leaves
    StartServer();
    // A reply proves that the new server is reached through the path, not merely that Start
    // succeeded.
    EXPECT_EQ(Exchange("set D9"), "bad-request usage: set D0|D1|D2|D3|D4");
}

}  // namespace
