// The control channel: one text command per line, one answer line each,
// beginning with "ok" or "error". ExecuteControlCommand is the whole
// language; ControlServer carries it over a unix socket (mode 0600) for
// another process, ControlClient is that process's end.
//
// Commands (numbers are decimal or 0x-prefixed hex; RATE is packets per
// second, 0 = as fast as the line takes them; without HANDLE an ACL mode is
// the global one, and a global source sends on every open connection):
//   reset-line 0|1            garbage [BYTE]           oversize [LEN]
//   silence on|off            delay MS                 truncate
//   split [GAP_US]            split-at OFFSET [GAP_US] raw HEX
//   sleep-byte BYTE           sleep-now                idle-sleep MS|off
//   wake-answer on|off        acl echo|sink [HANDLE] | source SIZE RATE [HANDLE]
//   address XX:XX:XX:XX:XX:XX lmp-subversion N         manufacturer N
//   version-reply normal|short                         version-preface HEX|off
//   inquiry-results N         time-scale F             vendor-status OPCODE STATUS
//   stats                     commands                 clear-commands
//   connections               line                     help
//   quit
#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "sim/controller.h"
#include "sim/unique_fd.h"

namespace sim {

class PtyLink;

struct ControlTargets {
    Controller& controller;
    const PtyLink* link = nullptr;   // for "line"; may be null
    std::function<void()> onQuit;    // for "quit"; may be empty
};

// One command line (without its newline) in, one answer line out.
std::string ExecuteControlCommand(const ControlTargets& targets, const std::string& line);
// The text of "help": one line per command.
std::string ControlHelp();

class ControlServer {
public:
    // Listens on path; a stale socket there is replaced, anything else
    // (a live server, a file that is not a socket) is an error.
    // Throws std::system_error.
    ControlServer(ControlTargets targets, std::string path);
    ~ControlServer();  // stops and removes the socket
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& Path() const { return m_path; }

private:
    void Run();

    ControlTargets m_targets;
    std::string m_path;
    UniqueFd m_listen;
    UniqueFd m_wake;
    std::thread m_thread;
};

class ControlClient {
public:
    // Throws std::system_error when it cannot connect.
    explicit ControlClient(const std::string& path);

    // Sends one command and returns its answer line (without newline).
    // Throws std::system_error when the channel breaks.
    std::string Request(const std::string& line);
    // Request() and whether the answer began with "ok".
    bool Command(const std::string& line, std::string* answer = nullptr);

    bool SetResetLine(bool high) { return Command(high ? "reset-line 1" : "reset-line 0"); }
    bool InjectGarbage(uint8_t byte = 0xFF);
    // "stats" as a map; empty when the command failed.
    std::map<std::string, std::string> Stats();

private:
    UniqueFd m_fd;
    std::string m_buffered;
};

}  // namespace sim
