// Runs a program to its end and keeps what it printed.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
    int exitCode = -1;  // -1 when it could not be started or did not exit normally
    std::string out;
    std::string err;
};

// stdin is /dev/null; stdout and stderr are captured.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args);
