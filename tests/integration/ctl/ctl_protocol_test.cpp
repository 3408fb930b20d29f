// The control channel's requests and replies as text.
#include <gtest/gtest.h>

#include <sstream>

#include "host/lib/cmd_answer.h"
#include "host/lib/ctl_protocol.h"
#include "host/lib/h4_check.h"

namespace {

using qzv::host::CtlCommand;
using qzv::host::CtlReply;
using qzv::host::CtlRequest;
using qzv::host::CtlStatus;

// Each line is parsed, formatted and parsed again, and the second formatting must equal the first.
// A canonical line is therefore a fixed point: formatting it once more changes nothing.
TEST(CtlProtocolTest, RequestsParseAndFormatBack)
{
    // The rows cover what the parser tolerates: spaces around a request, either letter case, hex
    // with or without gaps, and numbers with or without 0x. In "cmd 3F 110 01" both numbers are
    // read as hex, so 110 becomes 0x0110, while event data without a prefix is decimal.
    struct Case {
        const char* line;
        CtlCommand command;
        // States come out in upper case and hex in lower case. The bytes of write are joined,
        // those of cmd are separated by spaces, and event data is printed in decimal, so 0x2
        // becomes 2.
        const char* formatted;  // the canonical line
    } cases[] = {
        {"caps", CtlCommand::kCaps, "caps"},
        {"  get  ", CtlCommand::kGet, "get"},
        {"query d3", CtlCommand::kQuery, "query D3"},
        {"set D4", CtlCommand::kSet, "set D4"},
        {"test-mode on", CtlCommand::kTestMode, "test-mode on"},
        {"test-mode off", CtlCommand::kTestMode, "test-mode off"},
        {"address", CtlCommand::kAddress, "address"},
        {"write 01030C00", CtlCommand::kWrite, "write 01030c00"},
        {"write 01 03 0c 00", CtlCommand::kWrite, "write 01030c00"},
        {"event set SCANINPROGRESS 0x2", CtlCommand::kEvent, "event set SCANINPROGRESS 2"},
        {"event reset QvxBatteryLowMain", CtlCommand::kEvent, "event reset QvxBatteryLowMain"},
        {"event set system/events/bluetooth/HardwareChange 4294967295", CtlCommand::kEvent,
         "event set system/events/bluetooth/HardwareChange 4294967295"},
        {"cmd 0x04 0x0001", CtlCommand::kCmd, "cmd 0x04 0x0001"},
        {"cmd 3F 110 01", CtlCommand::kCmd, "cmd 0x3f 0x0110 01"},
        {"cmd 1 1 338b9e 02:00", CtlCommand::kCmd, "cmd 0x01 0x0001 33 8b 9e 02 00"},
        // Parameter bytes as hcitool cmd takes them.
        {"cmd 0x03 0x0005 0x01 0x2 0X0a", CtlCommand::kCmd, "cmd 0x03 0x0005 01 02 0a"},
        {"stats", CtlCommand::kStats, "stats"},
        {"stats json", CtlCommand::kStats, "stats json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        std::optional<CtlRequest> request = qzv::host::ParseCtlRequest(std::string(c.line), &error);
        // The request is dereferenced below, so a failed parse has to end the test here. The rows
        // after it are then not run.
        ASSERT_TRUE(request) << error;
        EXPECT_EQ(request->command, c.command);
        const std::string formatted = qzv::host::FormatCtlRequest(*request);
        EXPECT_EQ(formatted, c.formatted);
        std::optional<CtlRequest> again = qzv::host::ParseCtlRequest(formatted, &error);
        ASSERT_TRUE(again);
        // Comparing the formatted text covers whatever fields the line carries, without naming
        // them for each command.
        EXPECT_EQ(qzv::host::FormatCtlRequest(*again), formatted);
    }
}

TEST(CtlProtocolTest, TheFieldsOfARequestAreTheOnesGiven)
{
    std::string error;
    auto set = qzv::host::ParseCtlRequest(std::string("set D2"), &error);
    ASSERT_TRUE(set);
    // The digit of the state name is the number stored: D2 gives 2.
    EXPECT_EQ(set->dwState, 2u);
    auto write = qzv::host::ParseCtlRequest(std::string("write 04 0e04 01030c00"), &error);
    ASSERT_TRUE(write);
    // Gaps between groups of digits carry no meaning: 04, 0e04 and 01030c00 join into seven bytes,
    // with the type byte first.
    EXPECT_EQ(write->packet, (std::vector<uint8_t>{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
    auto event = qzv::host::ParseCtlRequest(std::string("event reset SCANINPROGRESS 7"), &error);
    ASSERT_TRUE(event);
    // A reset takes data just as a set does; bOn alone tells the two apart.
    EXPECT_FALSE(event->bOn);
    EXPECT_EQ(event->eventName, "SCANINPROGRESS");
    EXPECT_EQ(event->dwEventData, std::optional<DWORD>(7));
    auto noData = qzv::host::ParseCtlRequest(std::string("event set X"), &error);
    ASSERT_TRUE(noData);
    EXPECT_FALSE(noData->dwEventData);  // the event's data stays as it is
    // The command's opcode packs OGF and OCF; its length is counted.
    auto cmd = qzv::host::ParseCtlRequest(std::string("cmd 0x3f 0x0336 00 10 0e00"), &error);
    ASSERT_TRUE(cmd);
    // The opcode is OGF shifted left by 10 bits, plus OCF: 0x3f gives 0xFC00, and with 0x0336 that
    // makes 0xFF36. It goes out low byte first, as 36 FF, after the type byte 01. The next byte,
    // 04, is the count of the parameters 00 10 0E 00.
    EXPECT_EQ(cmd->packet, (std::vector<uint8_t>{0x01, 0x36, 0xFF, 0x04, 0x00, 0x10, 0x0E, 0x00}));
    EXPECT_EQ(qzv::host::CtlCommandOpcode(*cmd), 0xFF36);
}

// The limits are tried one step beyond what is allowed: 2050 digits are 1025 bytes against 1024,
// 512 digits are 256 parameter bytes against 255, 4294967296 is 2 to the 32nd, and 4097 blanks
// exceed 4096. The line of blanks must be reported as too long, not as an empty request.
TEST(CtlProtocolTest, BadRequestsSayWhatIsWrong)
{
    struct Case {
        // These are std::string and not char pointers because some rows are built at run time from
        // repeated characters.
        std::string line;
        std::string reason;
    } cases[] = {
        {"", "no request"},
        {"reboot", "unknown request 'reboot'"},
        {"get D0", "usage: get"},
        {"set", "usage: set D0|D1|D2|D3|D4"},
        {"set D5", "usage: set D0|D1|D2|D3|D4"},
        {"query 3", "usage: query D0|D1|D2|D3|D4"},
        {"test-mode 1", "usage: test-mode on|off"},
        {"write", "usage: write HEX (1 to 1024 bytes, type byte first)"},
        {"write 0103x", "'0103x' is not hex bytes (two digits each)"},
        {"write 010", "'010' is not hex bytes (two digits each)"},
        {"write " + std::string(2050, '0'), "usage: write HEX (1 to 1024 bytes, type byte first)"},
        {"event set", "usage: event set|reset NAME [DATA]"},
        {"event pulse X", "usage: event set|reset NAME [DATA]"},
        {"event set X -1", "event data '-1' is not a 32-bit number"},
        {"event set X 4294967296", "event data '4294967296' is not a 32-bit number"},
        {"event set X 0x", "event data '0x' is not a 32-bit number"},
        {"event set X 1 2", "usage: event set|reset NAME [DATA]"},
        {"cmd 0x04", "usage: cmd OGF OCF [PARAM-HEX...] (OGF up to 0x3f, OCF up to 0x3ff)"},
        {"cmd 0x40 0x0001", "usage: cmd OGF OCF [PARAM-HEX...] (OGF up to 0x3f, OCF up to 0x3ff)"},
        {"cmd 0x04 0x400", "usage: cmd OGF OCF [PARAM-HEX...] (OGF up to 0x3f, OCF up to 0x3ff)"},
        {"cmd 0x04 0x0001 0g", "'0g' is not hex bytes (two digits each, or 0xNN for one)"},
        {"cmd 0x04 0x0001 " + std::string(512, '0'), "a command carries at most 255 parameter bytes, not 256"},
        {"stats now", "usage: stats [json]"},
        {"stats json json", "usage: stats [json]"},
        {"event set " + std::string(261, 'E'),
         "event name '" + std::string(261, 'E') + "' is not one word of printable text"},
        {std::string(4097, ' '), "request longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 40 characters since the longest line has 4097. Cutting the empty
        // line is valid too, as position 0 equals its size.
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string error;
        EXPECT_FALSE(qzv::host::ParseCtlRequest(c.line, &error));
        // The whole reason is compared because users get to read it: qzv-ctl prints such a text
        // after its own name. A change of wording has to be made here as well.
        EXPECT_EQ(error, c.reason);
    }
}

// A reply is a status word, then a space and the text if there is any. The channel carries one
// line each way, so a line break inside the text would cut the reply short.
TEST(CtlProtocolTest, RepliesAreOneLine)
{
    EXPECT_EQ(qzv::host::FormatCtlReply({CtlStatus::kOk, ""}), "ok");
    // Carriage return and line feed are each replaced by a space, which is why two spaces stand
    // between the words.
    EXPECT_EQ(qzv::host::FormatCtlReply({CtlStatus::kRefused, "no\r\nway"}), "refused no  way");
    struct Case {
        const char* line;
        // No value means that the line must not parse. The status has to match as a whole word, so
        // "okay" is not taken for "ok" with more text behind it.
        std::optional<CtlStatus> status;
        const char* text;
    } cases[] = {
        {"ok", CtlStatus::kOk, ""},
        {"ok D4", CtlStatus::kOk, "D4"},
        {"bad-request usage: get", CtlStatus::kBadRequest, "usage: get"},
        {"refused QZV1: cannot be opened", CtlStatus::kRefused, "QZV1: cannot be opened"},
        {"okay", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<CtlReply> reply = qzv::host::ParseCtlReply(c.line);
        // Once this holds, a reply that is present implies an expected status that is present, so
        // the dereference of c.status below is valid.
        ASSERT_EQ(reply.has_value(), c.status.has_value());
        if (reply) {
            EXPECT_EQ(reply->status, *c.status);
            EXPECT_EQ(reply->text, c.text);
        }
    }
}

// qzv-ctl write sends only what the controller can frame.
TEST(CtlWriteFramingTest, AWholePacketPassesAMalformedOneIsNamed)
{
    const struct {
        // The type byte comes first, then the header: three bytes for a command or SCO data, with
        // a one-byte length at its end, and four for ACL data, whose length takes two bytes, low
        // byte first. So 00 01 at the end of an ACL header means 256.
        std::vector<uint8_t> packet;
        const char* fault;  // empty: well framed
    } kCases[] = {
        {{0x01, 0x03, 0x0c, 0x00}, ""},
        {{0x01, 0x05, 0x0c, 0x01, 0x00}, ""},
        {{0x02, 0x01, 0x20, 0x02, 0x00, 0xaa, 0xbb}, ""},
        {{0x03, 0x01, 0x00, 0x01, 0xaa}, ""},
        {{0x01, 0x03, 0x0c, 0x05}, "a command whose length field says 5 bytes after its header, but 0 follow"},
        {{0x01, 0x03, 0x0c, 0x00, 0xff}, "a command whose length field says 0 bytes after its header, but 1 follows"},
        {{0x01, 0x03}, "a command needs 3 header bytes after its type byte, 1 given"},
        {{0x02, 0x01, 0x20, 0x02}, "an ACL data packet needs 4 header bytes after its type byte, 3 given"},
        {{0x02, 0x01, 0x20, 0x00, 0x01}, "an ACL data packet whose length field says 256 bytes after its header, but 0 follow"},
        {{0x03, 0x01, 0x00, 0x02, 0xaa}, "a SCO data packet whose length field says 2 bytes after its header, but 1 follows"},
        {{0x09, 0x03, 0x0c, 0x00}, "type byte 09 starts no packet (01 command, 02 ACL data, 03 SCO data)"},
        {{0x04, 0x0e, 0x00}, "type byte 04 is an event, which only the controller sends"},
        {{0x32}, "type byte 32 starts no packet (01 command, 02 ACL data, 03 SCO data)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(qzv::host::H4FramingFault(c.packet), c.fault);
    }
}

// The answer to qzv-ctl cmd: decoded where people look for a value, hex
// wrapped at 16 bytes a line.
TEST(CmdAnswerTest, CommonAnswersAreDecodedAndLongOnesWrapped)
{
    using qzv::host::Bytes;
    // This one command is passed with every answer below, although the others answer different
    // opcodes. The decoded lines expected there must therefore follow from the opcode inside the
    // answer.
    const Bytes readVersion{0x01, 0x01, 0x10, 0x00};
    // A Command Complete event: 0x0c counts the 12 bytes after it, which are the packet count, the
    // opcode 01 10, the status and eight bytes of values. Two-byte values are low byte first, so
    // 0d 00 is manufacturer 13 and 0f 1b is subversion 0x1b0f.
    const Bytes version{0x04, 0x0e, 0x0c, 0x01, 0x01, 0x10, 0x00, 0x04, 0x00, 0x00, 0x04, 0x0d, 0x00, 0x0f, 0x1b};
    // The address arrives low byte first and is printed the other way round: 13 71 da 7d 1a 00
    // reads 00:1A:7D:DA:71:13.
    const Bytes address{0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00, 0x13, 0x71, 0xda, 0x7d, 0x1a, 0x00};
    Bytes name{0x04, 0x0e, 0xfc, 0x01, 0x14, 0x0c, 0x00, 'q', 'z', 'v'};
    // Fills the event up to its stated length: three bytes of type, event code and length, then
    // 0xfc, or 252, parameter bytes. Four of these precede the name, which leaves it 248 bytes,
    // and the printed name ends at the first zero.
    name.resize(3 + 0xfc, 0x00);
    // Only a status of 0x01 follows the opcode, so there are no return parameters to show.
    const Bytes unknown{0x04, 0x0e, 0x04, 0x01, 0x77, 0x10, 0x01};
    const struct {
        const char* what;
        Bytes answer;
        // Pieces that must occur somewhere in the text, in no checked order. The piece for the
        // name that starts with a line break pins the indent of a wrapped line: 21 blanks, the
        // width of the label, so that the bytes line up.
        std::vector<std::string> lines;
        std::optional<uint8_t> status;
    } kCases[] = {
        {"version", version,
         {"  status 0x00 (success)\n", "  HCI version Bluetooth 2.1 (0x04), revision 0x0000\n",
          "  LMP version Bluetooth 2.1 (0x04), subversion 0x1b0f\n", "  manufacturer Texas Instruments Inc. (13)\n",
          "  return parameters: 04 00 00 04 0d 00 0f 1b\n"},
         0x00},
        {"address", address, {"  address 00:1A:7D:DA:71:13\n", "  return parameters: 13 71 da 7d 1a 00\n"}, 0x00},
        {"name", name,
         {"  name \"qzv\"\n", "  return parameters: 71 7a 76 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
          "\n                     00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"},
         0x00},
        {"unknown command", unknown, {"  status 0x01 (unknown HCI command)\n", "  return parameters: none\n"}, 0x01},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string text = qzv::host::DescribeCommandAndAnswer(readVersion, c.answer);
        for (const std::string& line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // A full hex line stays within this: 21 columns of label and 47 for 16 bytes make 68.
            EXPECT_LE(line.size(), 80u) << line;
        }
        EXPECT_EQ(qzv::host::AnswerStatus(c.answer), c.status);
    }
}

}  // namespace
