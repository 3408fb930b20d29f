// qzv-host's long-running mode, its options and its error exits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/lib/sim_process.h"
#include "host_fixture.h"
#include "integration/support/host_process.h"

namespace hosttest {
namespace {

using std::chrono::seconds;

// Runs qzv-host as a child process and judges it by its stdout lines, its stderr, its exit code
// and the files it leaves. A typical test builds its options from HostModesTest, waits for
// "ready", sends a stop signal, waits for the exit and only then reads the logs or captures, when
// they are complete. Tests of failed starts skip the signal and check the exit code and message
// instead. The parameterized suites run one body over a table of cases.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The digit is appended to seven zeros to make the eight digits of a dword, so 2 becomes
// dword:00000002. This works for revisions 0 to 9 only.
std::string OemReg(unsigned revision)
{
    return "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Platform\\OEM]\n\"ModelNumber\"=\"4420\"\n"
           "\"HardwareRevision\"=dword:0000000" + std::to_string(revision) + "\n";
}

class HostModesTest : public HostTest {
protected:
    // Puts the control socket and both logs into the test's own folder, so that tests running side
    // by side don't meet on the same paths.
    std::vector<std::string> Common() const
    {
        return {"--ctl", Path("ctl"), "--driver-log", Path("driver.log"), "--event-log", Path("events.celog")};
    }
    std::vector<std::string> With(std::vector<std::string> more) const
    {
        std::vector<std::string> args = Common();
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

// Ctrl-C and SIGTERM alike close the transport as the stack does, and the
// close writes the radio's one usage record.
class StopSignalTest : public HostModesTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, ClosesTheTransportCleanly)
{
    HostProcess host(Common(), m_dir);
    // The signal must not go out before "ready": an earlier one would test an interrupted start,
    // not the close of an open transport.
    ASSERT_TRUE(host.WaitForLine("ready").has_value()) << host.Output();
    host.Signal(GetParam());
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    EXPECT_TRUE(host.WaitForLine("closed").has_value());
    // The log is read after Wait, since the lines about the close are written while the host shuts
    // down.
    const std::string log = ReadAll(Path("driver.log"));
    EXPECT_NE(log.find(" --- HCI_CloseConnection ---"), std::string::npos) << log;
    EXPECT_EQ(log.find("ReadPacket return zero length packet"), std::string::npos) << log;
    std::string usage;
    // The event log is checked through the qzv-usage program, so this also shows that the record
    // the host wrote can be read back.
    EXPECT_EQ(RunCommand(ProgramPath("qzv-usage") + " " + Path("events.celog"), &usage), 0);
    EXPECT_NE(usage.find("1 usage records, 0 damaged"), std::string::npos) << usage;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // gtest accepts only letters, digits and underscores in these names;
                             // without the function the cases would be called 0 and 1.
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(HostModesTest, TracePrintsOneLinePerPacketOfTheBringUp)
{
    HostProcess host(With({"--trace"}), m_dir);
    ASSERT_TRUE(host.WaitForLine("ready").has_value()) << host.Output();
    std::vector<std::string> trace;
    // The lines are taken before the stop signal, so packets sent during the close can't get into
    // the comparison. The two prefixes tell packets from the other stdout lines.
    for (const std::string& line : host.Lines()) {
        if (line.rfind("< ", 0) == 0 || line.rfind("> ", 0) == 0) {
            trace.push_back(line);
        }
    }
    // An opcode is the group shifted left by 10 plus the command: Reset is group 3, command 3, so
    // 0x0c00 + 3 = 0x0c03, and Read BD ADDR is group 4, command 9, so 0x1009. The whole list is
    // compared, so an extra, missing or reordered packet fails the test.
    const std::vector<std::string> expected = {
        "< HCI Command: Reset (0x0c03) plen 0",
        "> HCI Event: Command Complete (0x0e) ncmd 1 opcode 0x0c03 status 0x00",
        "< HCI Command: Read BD ADDR (0x1009) plen 0",
        "> HCI Event: Command Complete (0x0e) ncmd 1 opcode 0x1009 status 0x00 address 00:1A:7D:DA:71:13",
    };
    EXPECT_EQ(trace, expected) << host.Output();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0);
}

// --reg files load after the shipped ones, each overriding the values of
// those before it; the model "4420" needs revision 2.
struct RegCase {
    const char* name;
    // One .reg file is written for each entry and passed in this order; an empty list leaves the
    // shipped registry files alone.
    std::vector<unsigned> revisions;
    bool up;
};

// gtest finds this by argument-dependent lookup and prints the case's name in messages instead of
// its raw bytes.
void PrintTo(const RegCase& c, std::ostream* os)
{
    *os << c.name;
}

class RegOrderTest : public HostModesTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(RegOrderTest, LaterFilesOverrideEarlierOnes)
{
    std::vector<std::string> args = Common();
    for (size_t i = 0; i < GetParam().revisions.size(); ++i) {
        // The name comes from the position, not the revision. For {2, 1}, oem0.reg holds 2 and
        // oem1.reg holds 1; the later file wins, so the revision is 1 and the host must refuse to
        // start.
        std::string name = "oem" + std::to_string(i) + ".reg";
        WriteFile(name, OemReg(GetParam().revisions[i]));
        args.push_back("--reg");
        args.push_back(Path(name));
    }
    HostProcess host(args, m_dir);
    if (GetParam().up) {
        ASSERT_TRUE(host.WaitForLine("ready").has_value()) << host.Output();
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Output();
    } else {
        EXPECT_EQ(host.Wait(), 1) << host.Output();
        EXPECT_NE(host.Stderr().find("Needs to be at least DVT2 HW"), std::string::npos) << host.Output();
        // The process has already ended, so no more output can come and a zero timeout is enough.
        EXPECT_FALSE(host.WaitForLine("ready", seconds(0)).has_value());
    }
}

// The last two cases pass the same two revisions in opposite order, so only the order can explain
// their different results.
INSTANTIATE_TEST_SUITE_P(Files, RegOrderTest,
                         ::testing::Values(RegCase{"shipped", {}, true}, RegCase{"revision1", {1}, false},
                                           RegCase{"revision1then2", {1, 2}, true},
                                           RegCase{"revision2then1", {2, 1}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each failure names its cause and has its own exit code.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    // In the table below, 1 is a failure reported by the driver, 2 a bad command line, 3 a file,
    // folder or program that is missing or of the wrong kind, and 4 a port that can't be used.
    int code;
    // Only a part of stderr needs to match, which lets a case leave out paths that differ from run
    // to run.
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class ErrorExitTest : public HostModesTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorExitTest, ExplainsAndExitsNonzero)
{
    std::vector<std::string> args = Common();
    for (const std::string& arg : GetParam().args) {
        // The table is built before any test folder exists, so it holds the placeholder @DIR,
        // which is replaced here once SetUp has made the folder.
        args.push_back(arg == "@DIR" ? m_dir : arg);
    }
    HostProcess host(args, m_dir);
    EXPECT_EQ(host.Wait(), GetParam().code) << host.Output();
    EXPECT_NE(host.Stderr().find(GetParam().message), std::string::npos) << host.Output();
    // One line: the driver's own lines went to its log.
    const std::string err = host.Stderr();
    // Counting newlines also demands that the message ends with one; an unterminated line would
    // count as 0.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(host.WaitForLine("ready", seconds(0)).has_value());
}

// The test's folder serves both as a library folder without the library and as a folder given
// where a .reg file belongs. /dev/null exists and can be opened, so it gets past a check for
// existence and fails for being neither a folder nor a terminal.
INSTANTIATE_TEST_SUITE_P(
    Causes, ErrorExitTest,
    ::testing::Values(
        ErrorCase{"MissingLibrary", {"--lib-dir", "@DIR"}, 3, "cannot load the driver library qzvhci.dll"},
        ErrorCase{"PortCannotBeOpened", {"--port", "/nonexistent/ttyQZV"}, 4,
                  "cannot open the port /nonexistent/ttyQZV: No such file or directory"},
        ErrorCase{"MissingSimulator", {"--sim", "/nonexistent/qzv-sim"}, 3, "the simulator /nonexistent/qzv-sim is missing"},
        ErrorCase{"NoInitScriptForTheController", {"--sim-arg=--lmp-subversion=0x0001"}, 1,
                  "driver: ERROR: HCI!RunScript: Failed open script file name"},
        ErrorCase{"UnknownOption", {"--bogus"}, 2, "qzv-host: unknown option --bogus (see --help)"},
        ErrorCase{"BadEndpoint", {"--h4", "tcp:1234"}, 2, "--h4 tcp:1234: unix:PATH or pty expected"},
        ErrorCase{"DemoWithPort", {"--demo", "--port", "/dev/null"}, 2, "--demo needs the simulator"},
        ErrorCase{"RegIsAFolder", {"--reg", "@DIR"}, 3, "is a folder, not a .reg file"},
        ErrorCase{"EmptyPort", {"--port", ""}, 2, "--port: a path is needed"},
        ErrorCase{"MissingRoot", {"--root", "/nonexistent"}, 3, "the platform root /nonexistent is missing or not a folder"},
        ErrorCase{"RootIsAFile", {"--root", "/dev/null"}, 3, "the platform root /dev/null is missing or not a folder"},
        ErrorCase{"PortIsNoTty", {"--port", "/dev/null"}, 4, "Failed open UART"}),
    [](const auto& info) { return std::string(info.param.name); });

// A wire capture into a FIFO waits for its reader, who gets the whole
// capture live; a stop signal ends the wait, which is no success.
TEST_F(HostModesTest, AWireFifoWaitsForItsReader)
{
    const std::string fifo = Path("wire.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No stop signal is sent to this host: the demo must end by itself with 0 once the reader has
    // taken the capture.
    HostProcess host({"--demo", "--wire", fifo, "--btsnoop", Path("demo.btsnoop"), "--driver-log",
                      Path("driver.log"), "--event-log", Path("events.celog")},
                     m_dir);
    ASSERT_TRUE(host.WaitForLine("waiting for a reader of the FIFO " + fifo)) << host.Output();
    // Without O_NONBLOCK this open returns only when a writer has the FIFO open too. A later read
    // of 0 bytes therefore means that the writer has closed it, not that none has come yet.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    for (char chunk[4096];;) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) {
            break;
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) {
            break;  // the host closed it: the capture is whole
        }
        if (got > 0) {
            bytes.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    // The reader takes a path and needs the whole file, so the bytes from the FIFO are saved as a
    // regular file first.
    WriteFile("copy.btsnoop", bytes);
    std::string error;
    const std::vector<MonitorRecord> records = ReadMonitorCapture(Path("copy.btsnoop"), &error);
    // A capture cut off in the middle of a record gives an empty list, so this count also fails
    // for a damaged copy, with the reason in error.
    EXPECT_GT(records.size(), 50u) << error;

    // The test's own descriptor is closed by now, so the same FIFO has no reader and each new host
    // has to wait again. Both capture options must behave alike.
    for (const char* option : {"--wire", "--btsnoop"}) {
        HostProcess waiting({option, fifo, "--ctl", Path("ctl"), "--driver-log", Path("driver2.log")}, m_dir);
        ASSERT_TRUE(waiting.WaitForLine("waiting for a reader of the FIFO " + fifo)) << waiting.Output();
        waiting.Signal(SIGINT);
        // The exit code separates this stop from one after "ready", where the same signal leads to
        // 0.
        EXPECT_EQ(waiting.Wait(), 1) << option << "\n" << waiting.Output();
        EXPECT_NE(waiting.Stderr().find("stopped while waiting for a reader of the FIFO " + fifo +
                                        "; nothing was captured"),
                  std::string::npos)
            << waiting.Output();
    }
}

// A port given on the command line is named as such, not as the
// simulator's pseudo-terminal.
TEST_F(HostModesTest, AGivenPortIsLabelledPort)
{
    HostProcess host(With({"--port", "/dev/null"}), m_dir);
    // /dev/null is no terminal, so the run fails with 4; the label must have been printed by then
    // all the same.
    EXPECT_EQ(host.Wait(), 4) << host.Output();
    EXPECT_TRUE(host.WaitForLine("port: /dev/null", seconds(0)).has_value()) << host.Output();
    EXPECT_FALSE(host.WaitForLine("pty:", seconds(0)).has_value()) << host.Output();
}

// The kinds of the long-running mode's stdout lines ("ready", "ctl", ...)
// in the order the README's numbered list gives them.
std::vector<std::string> ReadmeLineKinds()
{
    std::ifstream in(std::string(QZV_SOURCE_DIR) + "/README.md");
    std::vector<std::string> kinds;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("### ", 0) == 0) {
            // Any other "### " heading ends the section; headings of other levels leave the state
            // as it is.
            inSection = line == "### Long-running mode";
            continue;
        }
        const size_t dot = line.find(". `");
        // The characters before the dot must all be digits, so prose that happens to contain a dot
        // and a backquote is passed over.
        if (!inSection || dot == std::string::npos || dot == 0 ||
            line.find_first_not_of("0123456789") != dot) {
            continue;
        }
        const std::string quoted = line.substr(dot + 3, line.find('`', dot + 3) - dot - 3);
        kinds.push_back(quoted.substr(0, quoted.find(':')));
    }
    return kinds;
}

// What the long-running mode prints is what the README lists, in its order.
TEST_F(HostModesTest, StdoutLinesComeAsTheReadmeListsThem)
{
    const std::vector<std::string> listed = ReadmeLineKinds();
    // If the heading or the list's form changes in the README, the test stops here with a clear
    // message instead of showing a long mismatch.
    ASSERT_GE(listed.size(), 10u) << "the README's list of stdout lines is not found";
    // The list is compared as a whole, so the captures and the H4 endpoint are switched on to have
    // their lines printed too.
    HostProcess host(With({"--wire", Path("wire.btsnoop"), "--timeline", Path("timeline.btsnoop"), "--btsnoop",
                           Path("stack.btsnoop"), "--h4", "unix:" + Path("h4.sock")}),
                     m_dir);
    ASSERT_TRUE(host.WaitForLine("ready").has_value()) << host.Output();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    std::vector<std::string> printed;
    // The lines are collected after the exit, so those printed during the close are included in
    // the comparison.
    for (const std::string& line : host.Lines()) {
        printed.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(printed, listed) << host.Output();
}

// A registry value of megabytes that an error names is quoted cut short.
TEST_F(HostModesTest, AHugePortNameIsQuotedShort)
{
    // 1 << 20 is 1048576, the byte count the message must state, while only the first 64
    // characters of the name may be quoted.
    WriteFile("name.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1]\n"
                          "\"Name\"=\"" + std::string(1 << 20, 'a') + "\"\n");
    HostProcess host(With({"--reg", Path("name.reg")}), m_dir);
    // The output is cut to 400 characters, so a failure of this test doesn't flood the report with
    // the name itself.
    EXPECT_EQ(host.Wait(), 3) << host.Output().substr(0, 400);
    const std::string err = host.Stderr();
    EXPECT_LT(err.size(), 300u) << err.substr(0, 400);
    // rfind with position 0 tests only the start of the text, so what follows "to " is left open.
    EXPECT_EQ(err.rfind("qzv-host: cannot map the transport's port '" + std::string(64, 'a') + "...' (1048576 bytes) to ", 0),
              0u)
        << err.substr(0, 400);
}

// A driver log that loses lines (a full disk) makes the run a failure.
TEST_F(HostModesTest, ADriverLogThatCannotBeWrittenFailsTheRun)
{
    // /dev/full can be opened but refuses writes with "No space left on device". The host must
    // still come up, and report the loss through its message and exit code at the end. The options
    // are written out because Common() would name another driver log.
    HostProcess host({"--ctl", Path("ctl"), "--driver-log", "/dev/full", "--event-log", Path("events.celog")}, m_dir);
    ASSERT_TRUE(host.WaitForLine("ready").has_value()) << host.Output();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 1) << host.Output();
    EXPECT_EQ(host.Stderr(), "qzv-host: the driver log /dev/full is incomplete: No space left on device\n");
}

// The wire's reset-line notes say what the line does: with the simulator
// it holds the controller in reset; with a port of its own (here a
// simulator started apart, on its own pty) it reaches nothing.
struct ResetNoteCase {
    const char* name;
    // True when the test starts the simulator itself and passes its pty as --port; false when the
    // host runs its own.
    bool ownPort;
    const char* low;
    const char* high;
};

void PrintTo(const ResetNoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ResetNoteTest : public HostModesTest, public ::testing::WithParamInterface<ResetNoteCase> {};

TEST_P(ResetNoteTest, SaysWhatTheLineReaches)
{
    // Declared before the host, so it is destroyed after it: the host never loses its port while
    // it is still running, even when an ASSERT leaves the test early.
    std::unique_ptr<qzv::host::SimProcess> sim;
    std::vector<std::string> args = With({"--wire", Path("wire.btsnoop")});
    if (GetParam().ownPort) {
        std::string error;
        sim = qzv::host::SimProcess::Start(ProgramPath("qzv-sim"), {}, Path("sim.ctl"), &error);
        ASSERT_TRUE(sim) << error;
        args.push_back("--port");
        args.push_back(sim->PtyPath());
    }
    HostProcess host(args, m_dir);
    ASSERT_TRUE(host.WaitForLine("ready").has_value()) << host.Output();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    std::string error;
    std::vector<std::string> notes;
    for (const MonitorRecord& r : ReadMonitorCapture(Path("wire.btsnoop"), &error)) {
        const std::string text(r.data.begin(), r.data.end());
        // The notes are text records among the captured packets, so both the opcode and the prefix
        // are checked.
        if (r.opcode == 12 && text.rfind("reset-line: ", 0) == 0) {
            // Drops the record's last byte, so that the bare text can be compared. The prefix has
            // matched, so the size is at least 12 and the subtraction can't wrap.
            notes.push_back(text.substr(0, text.size() - 1));
        }
    }
    ASSERT_GE(notes.size(), 3u) << error;  // the open's pulse and the close
    for (const std::string& note : notes) {
        // Each note must equal one of the two texts in full, so a note with the wording of the
        // other case fails. The order of low and high is not checked.
        EXPECT_TRUE(note == std::string("reset-line: ") + GetParam().low ||
                    note == std::string("reset-line: ") + GetParam().high)
            << note;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ResetNoteTest,
    ::testing::Values(ResetNoteCase{"Simulator", false, "GPIO 139 low: controller held in reset",
                                    "GPIO 139 high: controller released"},
                      ResetNoteCase{"PortOfItsOwn", true,
                                    "GPIO 139 set low by the driver; no controller's reset is wired to it "
                                    "(a port of its own)",
                                    "GPIO 139 set high by the driver; no controller's reset is wired to it "
                                    "(a port of its own)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostModesTest, HelpNamesEveryOptionAndExitCode)
{
    std::string help;
    // RunCommand collects stdout only, so the help has to be printed there, not on stderr, and the
    // exit code must be 0.
    ASSERT_EQ(RunCommand(ProgramPath("qzv-host") + " --help", &help), 0);
    // Many entries include the argument's name, so changing "--port PATH" to another word in the
    // help needs a change here too.
    for (const char* option : {"--demo", "--port PATH", "--btsnoop FILE", "--trace", "--h4 unix:PATH|pty",
                               "--ctl PATH", "--reg FILE", "--root DIR", "--lib-dir DIR", "--event-log FILE",
                               "--driver-log FILE", "--sim PATH", "--sim-arg ARG", "--help", "Exit status (",
                               "--wire FILE", "--version", "-h, --help", "-v, --verbose"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }

}

}  // namespace
}  // namespace hosttest
