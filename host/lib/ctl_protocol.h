// The control channel between qzv-ctl and a running qzv-host: one request
// line per connection, answered by one reply line. Requests (words apart by
// blanks; numbers decimal or 0x-prefixed hex):
//   caps                     the stream device's power capabilities
//   get                      its current device power state
//   query D0..D4             whether it would accept that state
//   set D0..D4               switch to that state
//   test-mode on|off
//   address                  the controller's address as text
//   write HEX...             one raw H4 packet, type byte first; the hex
//                            may be split over several words
//   event set NAME [DATA]    set a named event, with its event data first
//   event reset NAME [DATA]  reset it, with its event data first
//   cmd OGF OCF [HEX...]     one HCI command (OGF, OCF in hex, 0x optional;
//                            parameters as hex bytes) through QZV1:; the
//                            reply is the answering event as hex
//   stats [json]             the host's counters, "name: value" items
//                            apart by "; ", or one JSON object
// Hex bytes are written as sim/h4.h's ParseHex reads them, in any number
// of words. Replies: "ok[ TEXT]", "bad-request TEXT" (the line makes no request),
// "refused TEXT" (the host or the device turned it down).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ce/types.h"

namespace qzv::host {

// Longest request or reply line, newline excluded.
constexpr size_t kCtlMaxLine = 4096;
// Longest raw packet a request carries (the device sets its own limit).
constexpr size_t kCtlMaxPacket = 1024;

enum class CtlCommand { kCaps, kGet, kQuery, kSet, kTestMode, kAddress, kWrite, kEvent, kCmd, kStats };

struct CtlRequest {
    CtlCommand command = CtlCommand::kCaps;
    DWORD dwState = 0;            // query, set
    bool bOn = false;             // test-mode on; event set
    std::vector<uint8_t> packet;  // write; cmd: the whole H4 command, length computed
    std::string eventName;        // event
    std::optional<DWORD> dwEventData;
    bool bJson = false;           // stats
};

// nullopt with the reason when the words make no request.
std::optional<CtlRequest> ParseCtlRequest(const std::vector<std::string>& words,
                                          std::string* error);
std::optional<CtlRequest> ParseCtlRequest(const std::string& line, std::string* error);
// The request's line (no newline); parses back to the same request.
std::string FormatCtlRequest(const CtlRequest& request);

enum class CtlStatus { kOk, kBadRequest, kRefused };

struct CtlReply {
    CtlStatus status = CtlStatus::kOk;
    std::string text;
};

std::string FormatCtlReply(const CtlReply& reply);
// nullopt when the line is no reply.
std::optional<CtlReply> ParseCtlReply(const std::string& line);

// The opcode of a cmd request's packet.
uint16_t CtlCommandOpcode(const CtlRequest& request);

// The usage text of the requests, for --help.
std::string CtlRequestHelp();

}  // namespace qzv::host
