// A second qzv-host on a control socket that a running host serves is
// refused before it touches anything the running one owns: its files
// (the default driver log beside bin/, or the same files given), its
// simulator and its socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_fixture.h"
#include "integration/support/host_process.h"

namespace hosttest {
namespace {

using std::chrono::seconds;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct OwnerCase {
    const char* name;
    std::vector<std::string> files;  // options with a file each, both hosts the same
    std::vector<std::string> owned;  // the running host's files to check
};

void PrintTo(const OwnerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecondHostTest : public HostTest, public ::testing::WithParamInterface<OwnerCase> {
protected:
    std::vector<std::string> Args() const
    {
        // The platform root is the test's folder (with the build's init
        // scripts), so the default driver log lands there.
        std::vector<std::string> args{"--ctl", Path("ctl"), "--root", m_dir};
        for (const std::string& option : GetParam().files) {
            args.push_back(option);
            args.push_back(Path(option.substr(2)));
        }
        return args;
    }
};

TEST_P(SecondHostTest, IsRefusedAndTouchesNothingOfTheFirst)
{
    const std::filesystem::path build = std::filesystem::path(ProgramPath("qzv-host")).parent_path().parent_path();
    std::filesystem::create_directory_symlink(build / "Windows", Path("Windows"));
    HostProcess first(Args(), m_dir);
    ASSERT_TRUE(first.WaitForLine("ready").has_value()) << first.Output();
    std::vector<std::string> before;
    for (const std::string& name : GetParam().owned) {
        before.push_back(ReadAll(Path(name)));
        ASSERT_FALSE(before.back().empty()) << name;
    }

    HostProcess second(Args(), m_dir);
    EXPECT_EQ(second.Wait(), 3) << second.Output();
    EXPECT_NE(second.Stderr().find("another qzv-host listens on " + Path("ctl")), std::string::npos)
        << second.Output();
    EXPECT_TRUE(second.Lines().empty()) << second.Output();  // no simulator, no capture, no log

    for (size_t i = 0; i < GetParam().owned.size(); i++) {
        EXPECT_EQ(ReadAll(Path(GetParam().owned[i])), before[i]) << GetParam().owned[i];
    }
    std::string reply;
    EXPECT_EQ(RunCommand(ProgramPath("qzv-ctl") + " --ctl " + Path("ctl") + " address", &reply), 0) << reply;
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Files, SecondHostTest,
    ::testing::Values(OwnerCase{"DefaultDriverLog", {}, {"qzv-host-driver.log"}},
                      OwnerCase{"SameFilesGiven",
                                {"--driver-log", "--event-log", "--wire", "--btsnoop"},
                                {"driver-log", "wire", "btsnoop"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hosttest
