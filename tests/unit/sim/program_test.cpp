// qzv-sim as a separate process: its first line, the control socket, the
// reset line forwarded through it, and the ways it ends.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sched.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "sim/control.h"
#include "sim_test_util.h"

extern char** environ;

namespace {

using simtest::H;

std::string ProgramPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "qzv-sim";
    std::string dir(self, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/')) + "/qzv-sim";  // built into the same folder
}

// The program with its stdout on a pipe; killed if the test leaves early.
class Program {
public:
    // errPath: where its stderr goes (empty: the test's own).
    explicit Program(std::vector<std::string> args, const std::string& errPath = {}) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        m_out.Reset(out[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!errPath.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        args.insert(args.begin(), ProgramPath());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
    }
    ~Program() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // One line of stdout; false at end of output or after 10 s.
    bool ReadLine(std::string* line) {
        line->clear();
        char c;
        while (true) {
            pollfd p{m_out.Get(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0 || read(m_out.Get(), &c, 1) != 1) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }
    std::string ReadLine() {
        std::string line;
        ReadLine(&line);
        return line;
    }
    // The exit status, or -1 when it did not end by itself.
    int Wait() {
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    sim::UniqueFd m_out;
};

std::string ReadAll(Program& p) {
    std::string all;
    for (std::string line; p.ReadLine(&line);) all += line + "\n";
    return all;
}

// Asks again until the counter has the value; the program's reader thread
// and the control thread are independent, so this is the only way to know.
bool WaitForStat(sim::ControlClient& control, const std::string& key, const std::string& value) {
    auto deadline = sim::Clock::now() + std::chrono::seconds(10);
    while (sim::Clock::now() < deadline) {
        auto stats = control.Stats();
        if (stats.count(key) && stats.at(key) == value) return true;
        sched_yield();
    }
    return false;
}

TEST(SimProgram, HelpNamesEveryOption) {
    Program p({"--help"});
    std::string help = ReadAll(p);
    for (const char* option : {"--pty", "--path DEV", "--control PATH", "--address", "--lmp-subversion",
                               "--manufacturer", "--idle-sleep MS", "--acl MODE", "--inquiry-results",
                               "--time-scale", "--verbose", "-h, --help", "--version", "reset-line 0|1", "quit",
                               "Exit status (", "--control PATH COMMAND"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(p.Wait(), 0);
}

// The program is its own control client: one command, its answer, and the
// answer's kind as the exit status.
TEST(SimProgram, ClientModeSendsOneCommandToARunningSimulator) {
    char dir[] = "/tmp/qzvsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string socket = std::string(dir) + "/control";
    Program sim({"--control", socket});
    ASSERT_EQ(sim.ReadLine().rfind("pty: ", 0), 0u);
    ASSERT_EQ(sim.ReadLine(), "control: " + socket);

    struct Case {
        std::vector<std::string> words;
        int exitCode;
        std::string outStart;
    } cases[] = {
        {{"reset-line", "0"}, 0, "ok"},
        {{"stats"}, 0, "ok "},
        {{"frobnicate"}, 1, ""},  // the answer "error ..." goes to stderr
        {{"quit"}, 0, "ok quit"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--control", socket};
        args.insert(args.end(), c.words.begin(), c.words.end());
        Program client(args);
        const std::string out = ReadAll(client);
        EXPECT_EQ(client.Wait(), c.exitCode) << c.words[0];
        EXPECT_EQ(out.rfind(c.outStart, 0), 0u) << c.words[0] << ": " << out;
    }
    EXPECT_EQ(sim.Wait(), 0);
    Program none({"--control", socket, "stats"});
    EXPECT_EQ(none.Wait(), 3);
    rmdir(dir);
}

TEST(SimProgram, WrongArgumentsAreRefused) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--lmp-subversion", "0x10000"}, {"--acl", "loud"}, {"--address", "1:2"}, {"extra"}}) {
        Program p(args);
        EXPECT_EQ(ReadAll(p), "");
        EXPECT_EQ(p.Wait(), 2) << args[0];
    }
}

TEST(SimProgram, ResetLineForwardedThroughTheControlSocketThenQuit) {
    char dir[] = "/tmp/qzvsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string socket = std::string(dir) + "/control";
    Program p({"--control", socket, "--reset-low", "--lmp-subversion", "0x9b0f"});
    std::string first = p.ReadLine();
    ASSERT_EQ(first.rfind("pty: /dev/pts/", 0), 0u) << first;
    ASSERT_EQ(p.ReadLine(), "control: " + socket);  // listening from here on

    sim::UniqueFd host(open(first.substr(5).c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(host);
    termios t{};
    tcgetattr(host.Get(), &t);
    cfmakeraw(&t);
    tcsetattr(host.Get(), TCSANOW, &t);

    sim::ControlClient control(socket);
    const sim::Bytes query = H("01011000");
    ASSERT_EQ(write(host.Get(), query.data(), query.size()), 4);  // dropped: held in reset
    ASSERT_TRUE(WaitForStat(control, "bytes_while_held", "4"));
    ASSERT_TRUE(control.SetResetLine(true));
    ASSERT_EQ(write(host.Get(), query.data(), query.size()), 4);
    sim::Bytes answer(15);
    size_t got = 0;
    while (got < answer.size()) {
        pollfd pfd{host.Get(), POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 10000), 0);
        ssize_t n = read(host.Get(), answer.data() + got, answer.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(sim::ToHex(answer), "040e0c01011000040000040d000f9b");
    auto stats = control.Stats();
    EXPECT_EQ(stats.at("line_resets"), "1");
    EXPECT_EQ(stats.at("commands"), "1");
    EXPECT_EQ(control.Request("quit"), "ok quit");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(access(socket.c_str(), F_OK), 0);  // removed on the way out
    rmdir(dir);
}

// A --path that is no tty is refused at once, and a line that fails later
// ends the program; both with status 1 and the reason on stderr.
TEST(SimProgram, ALineThatIsNoTtyOrFailsEndsTheProgramWithStatus1) {
    char dir[] = "/tmp/qzvsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string err = std::string(dir) + "/stderr";
    const std::string file = std::string(dir) + "/plain-file";
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"device without a line", "/dev/null", "qzv-sim: /dev/null is not a tty\n"},
        {"plain file", file, "qzv-sim: " + file + " is not a tty\n"},
    };
    for (const Case& c : cases) {
        Program p({"--path", c.path}, err);
        EXPECT_EQ(ReadAll(p), "") << c.name;
        EXPECT_EQ(p.Wait(), 1) << c.name;
        std::ifstream in(err);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.message)
            << c.name;
    }

    // A pty whose other end goes: the simulator's reads fail.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[256];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    close(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);  // or the child holds the line open
    Program p({"--path", name}, err);
    EXPECT_EQ(p.ReadLine(), std::string("tty: ") + name);
    close(master);
    EXPECT_EQ(p.Wait(), 1);
    std::ifstream in(err);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(message.rfind("qzv-sim: line failed: read", 0), 0u) << message;
    unlink(err.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

TEST(SimProgram, EndsOnSigterm) {
    Program p({});
    ASSERT_EQ(p.ReadLine().rfind("pty: ", 0), 0u);  // signals are blocked before this line
    kill(p.Pid(), SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
