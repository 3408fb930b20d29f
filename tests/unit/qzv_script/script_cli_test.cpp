// The qzv-script program: commands, exit status and where output goes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "script_bytes.h"
#include "support/temp_dir.h"

namespace qzv::script {
namespace {

using namespace test;
using qzv::test::TempDir;

// Runs the built qzv-script program through the shell and judges it by exit status and by what it
// wrote to stdout and stderr. The tests write text files into a temporary folder, assemble them
// and hand the result to the other commands. The statuses they expect are 0 for success, 1 for
// input that is at fault, 2 for wrong usage and 3 when a file is missing or stdout cannot be
// written.
struct ToolRun {
    // Stays -1 for a run that did not exit by itself, such as one ended by a signal, so it matches
    // none of the expected statuses.
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps line ends as written, since the results are compared exactly. A file that
// cannot be opened reads as empty text.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments go to the shell as one string and are split there at blanks. Both outputs land in
// fixed files of the folder, which the next run overwrites, so they are read before returning.
ToolRun Tool(const TempDir& dir, const std::string& args)
{
    std::string command = std::string(QZV_SCRIPT_TOOL) + " " + args + " >" + dir.File("out") +
                          " 2>" + dir.File("err");
    int raw = std::system(command.c_str());
    ToolRun run;
    // system returns a wait status, and the exit code in it is valid only if the program exited
    // normally.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadText(dir.File("out"));
    run.err = ReadText(dir.File("err"));
    return run;
}

TEST(QzvScriptTool, HelpTellsEveryCommand)
{
    TempDir dir;
    ToolRun run = Tool(dir, "--help");
    EXPECT_EQ(run.status, 0);
    for (const char* text : {"asm IN.txt OUT.bts", "dis IN.bts [OUT.txt]", "check FILE.bts [--dir DIR]",
                             "serial <baud|keep> <0|1|keep>", "trailer"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST(QzvScriptTool, WrongUsageExitsWithTwo)
{
    TempDir dir;
    // In order: no command, an unknown one, three with operands left out, and an option without
    // its value.
    for (const char* args : {"", "fly", "asm only-one", "dis", "check", "check a --dir"}) {
        ToolRun run = Tool(dir, args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_NE(run.err.find("(see --help)\n"), std::string::npos) << args;
    }
}

TEST(QzvScriptTool, AssembleDisassembleAndCheck)
{
    TempDir dir;
    // The text is already in the form the disassembler writes, comment included, so it can be
    // compared unchanged after the round trip.
    const std::string text = "send 01 03 0C 00  # Reset (0x0C03)\nserial 921600 1\npause 10\ninclude b.bts\n";
    std::ofstream(dir.File("a.txt")) << text;
    std::ofstream(dir.File("b.txt")) << "pause 1\n";
    ASSERT_EQ(Tool(dir, "asm " + dir.File("a.txt") + " " + dir.File("a.bts")).status, 0);

    ToolRun dis = Tool(dir, "dis " + dir.File("a.bts"));
    EXPECT_EQ(dis.status, 0);
    EXPECT_EQ(dis.out, text);
    EXPECT_EQ(Tool(dir, "dis " + dir.File("a.bts") + " " + dir.File("a2.txt")).status, 0);
    EXPECT_EQ(ReadText(dir.File("a2.txt")), text);

    ToolRun missing = Tool(dir, "check " + dir.File("a.bts"));
    EXPECT_EQ(missing.status, 1);
    // The include starts after the header, an 8-byte send, a 12-byte serial and an 8-byte pause:
    // 32 + 8 + 12 + 8 = 60. It is not found because b has not been assembled yet.
    EXPECT_NE(missing.err.find(dir.File("a.bts") + ": offset 60: nested script 'b.bts' not found"),
              std::string::npos)
        << missing.err;

    std::filesystem::create_directory(dir.File("lib"));
    ASSERT_EQ(Tool(dir, "asm " + dir.File("b.txt") + " " + dir.File("lib/b.bts")).status, 0);
    ToolRun ok = Tool(dir, "check " + dir.File("a.bts") + " --dir " + dir.File("lib"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    // Four actions of a.bts and the one pause of b.bts make 5 in 2 files.
    EXPECT_EQ(ok.out, dir.File("a.bts") + ": ok, 5 actions in 2 files (with the scripts it includes)\n");

    // The text form is not a script file: the tool says what to do.
    ToolRun textCheck = Tool(dir, "check " + dir.File("a.txt"));
    EXPECT_EQ(textCheck.status, 1);
    EXPECT_NE(textCheck.err.find(dir.File("a.txt") + " is the text form of a script; assemble it first: qzv-script asm"),
              std::string::npos)
        << textCheck.err;
}

TEST(QzvScriptTool, AsmRefusesWhatCheckRejectsWithFileAndLine)
{
    TempDir dir;
    std::ofstream(dir.File("bad.txt")) << "# the speed\nsend 01 36 FF 04 00 10 0E\n";
    ToolRun run = Tool(dir, "asm " + dir.File("bad.txt") + " " + dir.File("bad.bts"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir.File("bad.txt") + ":2: command packet of 7 bytes disagrees with its parameter length byte"),
              std::string::npos)
        << run.err;
    // A refused text must leave no output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad.bts")));
}

TEST(QzvScriptTool, ErrorsNameTheFileAndLine)
{
    TempDir dir;
    std::ofstream(dir.File("bad.txt")) << "pause 1\n\nserial fast 1\n";
    ToolRun run = Tool(dir, "asm " + dir.File("bad.txt") + " " + dir.File("bad.bts"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir.File("bad.txt") + ":3: 'fast' is not a number"), std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad.bts")));

    dir.Write("magic.bts", Cat({Le32(0), Bytes(28, 0)}));
    ToolRun dis = Tool(dir, "dis " + dir.File("magic.bts"));
    EXPECT_EQ(dis.status, 1);
    EXPECT_NE(dis.err.find("magic.bts: offset 0: magic 00000000"), std::string::npos) << dis.err;

    // A missing input is told apart from a bad one, as by every program.
    ToolRun absent = Tool(dir, "dis " + dir.File("absent.bts"));
    EXPECT_EQ(absent.status, 3);
    EXPECT_NE(absent.err.find("absent.bts: No such file"), std::string::npos) << absent.err;
}

// What goes to stdout and cannot be written there fails the command.
TEST(QzvScriptTool, StdoutThatCannotBeWrittenFails)
{
    TempDir dir;
    std::ofstream(dir.File("a.txt")) << "pause 10\n";
    ASSERT_EQ(Tool(dir, "asm " + dir.File("a.txt") + " " + dir.File("a.bts")).status, 0);
    for (const std::string command : {"dis ", "check "}) {
        // Tool sends stdout to a file, so the command line is built here instead. On Linux, writes
        // to /dev/full fail as if the disk were full.
        const std::string line = std::string(QZV_SCRIPT_TOOL) + " " + command + dir.File("a.bts") +
                                 " >/dev/full 2>" + dir.File("err");
        const int raw = std::system(line.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 3) << command;
        EXPECT_EQ(ReadText(dir.File("err")), "qzv-script: cannot write to stdout\n") << command;
    }
}

}  // namespace
}  // namespace qzv::script
