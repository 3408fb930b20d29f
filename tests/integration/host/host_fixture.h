// A private folder per test, and the files the host tests read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    void WriteFile(const std::string& name, const std::string& text) const;

    std::string m_dir;
};

// The records of a btsnoop file (H4 datalink): each packet with its
// direction (true: received by the host).
struct SnoopRecord {
    bool received;
    std::vector<uint8_t> packet;
};
// Empty and a failure message in *error when the file is not a whole,
// well-formed capture.
std::vector<SnoopRecord> ReadBtsnoop(const std::string& path, std::string* error);

// The records of a btsnoop file in the monitor format (datalink 2001):
// controller index, opcode, data and time stamp of each.
struct MonitorRecord {
    uint16_t index;
    uint16_t opcode;
    std::vector<uint8_t> data;
    uint64_t stamp;  // as the file holds it (microseconds since the year 0)
};
std::vector<MonitorRecord> ReadMonitorCapture(const std::string& path, std::string* error);

// Runs a command line through the shell; its exit code and its stdout.
int RunCommand(const std::string& command, std::string* output);
bool HaveTool(const std::string& name);

}  // namespace hosttest
