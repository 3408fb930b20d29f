// Requests and replies of the control channel as text.
#include "host/lib/ctl_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/h4.h"

namespace qzv::host {
namespace {

// Turns control requests and replies into single lines of text and back. A request line is cut
// into words at white space, the first word picks the branch in ParseCtlRequest, and the branch
// fills just the CtlRequest fields its command uses. Failure travels as nullopt with the reason in
// *error, which the server sends back as the text of a bad-request reply. FormatCtlRequest writes
// lines this parser must read back, so a change to one grammar needs the matching change in the
// other. The functions keep no state between calls.
std::vector<std::string> SplitWords(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// A 32-bit number, decimal or 0x-prefixed hex, nothing else in the word.
std::optional<DWORD> ParseNumber(const std::string& word)
{
    // The empty word has to go here: it holds no bad digit, and strtoull would read it as 0 with
    // nothing left over.
    if (word.empty() || word[0] == '-' || word[0] == '+') {
        return std::nullopt;
    }
    const bool bHex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    // A bare "0x" is too short to count as hex, so its x fails this test. The base is passed
    // explicitly below, so "010" is ten and not octal eight.
    if (!bHex && word.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    char* pEnd = nullptr;
    // strtoull leaves errno alone on success, so an old value would look like a failure.
    errno = 0;
    unsigned long long value = std::strtoull(word.c_str(), &pEnd, bHex ? 16 : 10);
    // Three different failures: errno reports a value beyond 64 bits, *pEnd a word such as "0x1g"
    // that stops at the g, and the comparison a value such as 4294967296 that fits 64 bits but not
    // 32.
    if (errno != 0 || *pEnd != '\0' || value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

// "D0".."D4" (either case).
std::optional<DWORD> ParseState(const std::string& word)
{
    if (word.size() == 2 && (word[0] == 'D' || word[0] == 'd') && word[1] >= '0' &&
        word[1] <= '4') {
        return static_cast<DWORD>(word[1] - '0');
    }
    return std::nullopt;
}

// One word of hex bytes, in the project's one hex grammar.
bool AppendHex(const std::string& word, std::vector<uint8_t>* pBytes)
{
    sim::Bytes bytes;
    if (!sim::ParseHex(word, &bytes)) {
        return false;
    }
    // Appends and never clears, so a packet split over several words grows in order; a bad word
    // leaves *pBytes as it was.
    pBytes->insert(pBytes->end(), bytes.begin(), bytes.end());
    return true;
}

// A hex number as hcitool takes it ("0x3f", "3F"), at most limit.
std::optional<DWORD> ParseHexField(const std::string& word, DWORD limit)
{
    std::string digits = word;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Digits alone, and at most four of them, keep strtoul within range, so its result needs no
    // error check. The count includes leading zeros: "0x00003f" is turned down although its value
    // is small.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    const DWORD value = static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 16));
    return value <= limit ? std::optional<DWORD>(value) : std::nullopt;
}

// A parameter byte as hcitool cmd takes it: "0x1", "0x0a".
std::optional<DWORD> HcitoolByte(const std::string& word)
{
    // The length test leaves one or two digits after the prefix. nullopt is no error yet: ParseCmd
    // then tries the word as a run of hex pairs.
    const bool bPrefixed = word.size() > 2 && word.size() <= 4 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    return bPrefixed ? ParseHexField(word, 0xFF) : std::nullopt;
}

std::optional<CtlRequest> ParseCmd(const std::vector<std::string>& words, std::string* error);

// Event names are one word of printable ASCII, as long as a path may be.
bool IsEventName(const std::string& word)
{
    if (word.empty() || word.size() > 260) {
        return false;
    }
    for (char ch : word) {
        // Blanks would split the name into two words when a formatted request is parsed again.
        // Bytes above 0x7F fail whether char is signed (negative, so below the blank) or unsigned
        // (above '~').
        if (ch <= ' ' || ch > '~') {
            return false;
        }
    }
    return true;
}

// Returns nullopt so that a parser can record the reason and leave in one statement; a null error
// pointer drops the reason.
std::optional<CtlRequest> Fail(std::string* error, const std::string& reason)
{
    if (error) {
        *error = reason;
    }
    return std::nullopt;
}

std::optional<CtlRequest> ParseEvent(const std::vector<std::string>& words, std::string* error)
{
    CtlRequest request;
    request.command = CtlCommand::kEvent;
    if (words.size() < 3 || words.size() > 4 || (words[1] != "set" && words[1] != "reset")) {
        return Fail(error, "usage: event set|reset NAME [DATA]");
    }
    request.bOn = words[1] == "set";
    if (!IsEventName(words[2])) {
        return Fail(error, "event name '" + words[2] + "' is not one word of printable text");
    }
    request.eventName = words[2];
    // Without a fourth word dwEventData stays empty, which differs from data 0: "event set NAME 0"
    // carries a value, "event set NAME" carries none.
    if (words.size() == 4) {
        request.dwEventData = ParseNumber(words[3]);
        if (!request.dwEventData) {
            return Fail(error, "event data '" + words[3] + "' is not a 32-bit number");
        }
    }
    return request;
}

// Builds the whole H4 packet, so the caller never gives a length. For example "cmd 0x04 0x0001"
// gives the opcode 0x04 << 10 | 0x0001 = 0x1001 and the packet 01 01 10 00: type byte, opcode low
// byte first, parameter count 0.
std::optional<CtlRequest> ParseCmd(const std::vector<std::string>& words, std::string* error)
{
    const char* const usage = "usage: cmd OGF OCF [PARAM-HEX...] (OGF up to 0x3f, OCF up to 0x3ff)";
    std::optional<DWORD> ogf = words.size() >= 3 ? ParseHexField(words[1], 0x3F) : std::nullopt;
    std::optional<DWORD> ocf = words.size() >= 3 ? ParseHexField(words[2], 0x3FF) : std::nullopt;
    if (!ogf || !ocf) {
        return Fail(error, usage);
    }
    std::vector<uint8_t> params;
    for (size_t i = 3; i < words.size(); i++) {
        // The 0xNN form is tried first, so "0x1" gives one byte although it has a single digit; a
        // word such as "0a0b" falls through to AppendHex and gives two.
        if (std::optional<DWORD> byte = HcitoolByte(words[i])) {
            params.push_back(static_cast<uint8_t>(*byte));
        } else if (!AppendHex(words[i], &params)) {
            return Fail(error, "'" + words[i] + "' is not hex bytes (two digits each, or 0xNN for one)");
        }
    }
    // The count has to fit the packet's single length byte; 256 parameters would be written as 0.
    if (params.size() > 255) {
        return Fail(error, "a command carries at most 255 parameter bytes, not " +
                               std::to_string(params.size()));
    }
    // The limits 0x3F and 0x3FF given to ParseHexField keep the two fields from overlapping and
    // the result within 16 bits.
    const uint16_t opcode = static_cast<uint16_t>(*ogf << 10 | *ocf);
    CtlRequest request;
    request.command = CtlCommand::kCmd;
    request.packet = {0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                      static_cast<uint8_t>(params.size())};
    request.packet.insert(request.packet.end(), params.begin(), params.end());
    return request;
}

}  // namespace

// Undoes the byte order ParseCmd wrote: bytes 01 10 after the type byte give 0x1001. A packet of
// fewer than three bytes gives 0. The command kind is not checked, so the value means an opcode
// only for a cmd request.
uint16_t CtlCommandOpcode(const CtlRequest& request)
{
    return request.packet.size() >= 3 ? static_cast<uint16_t>(request.packet[1] | request.packet[2] << 8) : 0;
}

// Takes words that are already split and does not check their total length; the overload for a
// line does that. Surplus words fail the request instead of being ignored, and *error is written
// only on failure.
std::optional<CtlRequest> ParseCtlRequest(const std::vector<std::string>& words,
                                          std::string* error)
{
    if (words.empty()) {
        return Fail(error, "no request");
    }
    const std::string& verb = words[0];
    CtlRequest request;
    if (verb == "caps" || verb == "get" || verb == "address") {
        if (words.size() != 1) {
            return Fail(error, "usage: " + verb);
        }
        request.command = verb == "caps"  ? CtlCommand::kCaps
                          : verb == "get" ? CtlCommand::kGet
                                          : CtlCommand::kAddress;
        return request;
    }
    if (verb == "query" || verb == "set") {
        // A wrong word count and a bad state both end as an empty optional, so one usage message
        // covers the two.
        std::optional<DWORD> state = words.size() == 2 ? ParseState(words[1]) : std::nullopt;
        if (!state) {
            return Fail(error, "usage: " + verb + " D0|D1|D2|D3|D4");
        }
        request.command = verb == "query" ? CtlCommand::kQuery : CtlCommand::kSet;
        request.dwState = *state;
        return request;
    }
    if (verb == "test-mode") {
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
            return Fail(error, "usage: test-mode on|off");
        }
        request.command = CtlCommand::kTestMode;
        request.bOn = words[1] == "on";
        return request;
    }
    if (verb == "write") {
        request.command = CtlCommand::kWrite;
        for (size_t i = 1; i < words.size(); i++) {
            if (!AppendHex(words[i], &request.packet)) {
                return Fail(error, "'" + words[i] + "' is not hex bytes (two digits each)");
            }
        }
        // Checked after the loop because the limit is on the joined packet, not on a word. The
        // lower bound also catches "write" with no words after it.
        if (request.packet.empty() || request.packet.size() > kCtlMaxPacket) {
            return Fail(error, "usage: write HEX (1 to " + std::to_string(kCtlMaxPacket) +
                                   " bytes, type byte first)");
        }
        return request;
    }
    if (verb == "event") {
        return ParseEvent(words, error);
    }
    if (verb == "cmd") {
        return ParseCmd(words, error);
    }
    if (verb == "stats") {
        if (words.size() > 2 || (words.size() == 2 && words[1] != "json")) {
            return Fail(error, "usage: stats [json]");
        }
        request.command = CtlCommand::kStats;
        // The test above lets only "json" through as a second word, so the count alone decides.
        request.bJson = words.size() == 2;
        return request;
    }
    return Fail(error, "unknown request '" + verb + "'");
}

std::optional<CtlRequest> ParseCtlRequest(const std::string& line, std::string* error)
{
    // Needed even behind the server's own limit: ReadLine looks for the newline before it checks
    // the size, so it can return a line somewhat longer than kCtlMaxLine.
    if (line.size() > kCtlMaxLine) {
        return Fail(error, "request longer than " + std::to_string(kCtlMaxLine) + " bytes");
    }
    return ParseCtlRequest(SplitWords(line), error);
}

std::string FormatCtlRequest(const CtlRequest& request)
{
    // Only query and set use this; for the other commands dwState is still its default 0.
    const std::string state = "D" + std::to_string(request.dwState);
    switch (request.command) {
    case CtlCommand::kCaps: return "caps";
    case CtlCommand::kGet: return "get";
    case CtlCommand::kQuery: return "query " + state;
    case CtlCommand::kSet: return "set " + state;
    case CtlCommand::kTestMode: return request.bOn ? "test-mode on" : "test-mode off";
    case CtlCommand::kAddress: return "address";
    case CtlCommand::kWrite: {
        // All bytes go into one word. At kCtlMaxPacket that is 6 + 2048 = 2054 characters, well
        // within kCtlMaxLine.
        std::string line = "write ";
        char hex[3];
        for (uint8_t byte : request.packet) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            line += hex;
        }
        return line;
    }
    case CtlCommand::kStats: return request.bJson ? "stats json" : "stats";
    case CtlCommand::kCmd: {
        const uint16_t opcode = CtlCommandOpcode(request);
        char head[32];
        // Splits the opcode the way ParseCmd joined it: 0x1001 gives 0x1001 >> 10 = 0x04 and
        // 0x1001 & 0x3FF = 0x0001.
        std::snprintf(head, sizeof head, "cmd 0x%02x 0x%04x", opcode >> 10, opcode & 0x3FF);
        std::string line = head;
        char hex[4];
        // Starts after the type byte, the two opcode bytes and the length; parsing the line
        // computes the length again.
        for (size_t i = 4; i < request.packet.size(); i++) {
            std::snprintf(hex, sizeof hex, " %02x", request.packet[i]);
            line += hex;
        }
        return line;
    }
    case CtlCommand::kEvent: {
        std::string line = std::string("event ") + (request.bOn ? "set " : "reset ") +
                           request.eventName;
        // Written in decimal, which ParseNumber reads back to the same value; absent data adds no
        // word, so it stays absent.
        if (request.dwEventData) {
            line += " " + std::to_string(*request.dwEventData);
        }
        return line;
    }
    }
    // Reached only by a value outside the enumerators, since each case returns. The empty line
    // parses as "no request".
    return {};
}

std::string FormatCtlReply(const CtlReply& reply)
{
    // Indexed by the numeric value of CtlStatus, so the order here must follow the enum;
    // ParseCtlReply has to know the same words.
    static const char* const kStatus[] = {"ok", "bad-request", "refused"};
    std::string line = kStatus[static_cast<int>(reply.status)];
    // One line: a newline inside the text would end the reply early.
    std::string text = reply.text;
    for (char& ch : text) {
        ch = (ch == '\n' || ch == '\r') ? ' ' : ch;
    }
    // Empty text adds no blank, so a plain success is exactly "ok".
    return text.empty() ? line : line + " " + text;
}

std::optional<CtlReply> ParseCtlReply(const std::string& line)
{
    static const std::pair<const char*, CtlStatus> kStatus[] = {
        {"ok", CtlStatus::kOk},
        {"bad-request", CtlStatus::kBadRequest},
        {"refused", CtlStatus::kRefused},
    };
    // Only the first blank separates; later ones belong to the text. "refused not now" gives
    // kRefused with "not now". Without a blank, substr(0, npos) takes the whole line as the word
    // and the text stays empty.
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    for (const auto& [pszWord, status] : kStatus) {
        // The whole word has to match, so "okay" is not taken for "ok".
        if (word == pszWord) {
            return CtlReply{status, blank == std::string::npos ? "" : line.substr(blank + 1)};
        }
    }
    return std::nullopt;
}

// Kept by hand beside ParseCtlRequest: a new verb needs its lines here too, and the 5 s named for
// cmd must follow kCtlCmdLimit.
std::string CtlRequestHelp()
{
    return "  caps                     power capabilities of QZV1:\n"
           "  get                      current device power state\n"
           "  query D0..D4             whether QZV1: accepts that state\n"
           "  set D0..D4               switch the radio (D4 off, D0-D2 on)\n"
           "  test-mode on|off         keep the controller running when the stack closes\n"
           "  address                  the controller's address as text\n"
           "  write HEX...             send one H4 packet, type byte first (e.g.\n"
           "                           write 01030c00 for HCI Reset); refused unless\n"
           "                           it is one whole command, ACL or SCO packet\n"
           "                           (--raw sends any bytes)\n"
           "  event set NAME [DATA]    set a named event, its event data first\n"
           "  event reset NAME [DATA]  reset a named event, its event data first\n"
           "                           (e.g. event set QvxBatteryLowMain,\n"
           "                            event set SCANINPROGRESS 2)\n"
           "  cmd OGF OCF [HEX...]     send one HCI command through QZV1: (length\n"
           "                           computed; parameters as hex bytes or 0xNN\n"
           "                           words, as hcitool cmd takes them) and print\n"
           "                           the Command Complete or Command Status that\n"
           "                           answers it, waiting up to 5 s, with the\n"
           "                           status and the address, version, name\n"
           "                           decoded (e.g. cmd 0x04 0x0001 for Read Local\n"
           "                           Version Information)\n"
           "  stats [json]             the controller (address, versions, maker,\n"
           "                           the init script run and its start baud),\n"
           "                           packets and bytes each way on the wire and\n"
           "                           at the stack, recoveries, sleep transitions,\n"
           "                           power state, on-time, the port's settings;\n"
           "                           with json (or --json) one JSON object\n";
}

}  // namespace qzv::host
