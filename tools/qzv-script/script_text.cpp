/*
 * Translates between the text form of a script and an Image. Assemble splits each line into
 * tokens, lets ParseFrame handle header and trailer lines and ParseAction the rest, and has
 * CheckRecord judge statements other than action lines. Disassemble goes the other way: ShortForm
 * offers a readable statement only where assembling it gives the same bytes, and other records
 * become action lines. The two directions depend on each other, so a new or changed statement
 * needs its counterpart in both ParseAction and ShortForm.
 */
#include "script_text.h"

#include <cstdio>
#include <sstream>

#include "host/lib/hci_names.h"
#include "script_check.h"
#include "sim/h4.h"

namespace qzv::script {

namespace {

using Tokens = std::vector<std::string>;

// A '#' cuts the line wherever it stands, even inside a word; without one, find returns npos and
// substr keeps the whole line. The stream skips white space including '\r', so files with CRLF
// line ends work.
Tokens Tokenize(const std::string& line)
{
    std::string code = line.substr(0, line.find('#'));
    std::istringstream in(code);
    Tokens tokens;
    for (std::string token; in >> token;) {
        tokens.push_back(token);
    }
    return tokens;
}

// Returns -1 for other characters, so callers test the sign.
int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Each token in the project's one hex grammar (sim/h4.h).
bool ParseHexBytes(const Tokens& tokens, size_t first, Bytes* pOut, std::string* pError)
{
    // With no tokens after first the result is empty and still a success; whether that is
    // acceptable is left to the callers.
    pOut->clear();
    for (size_t i = first; i < tokens.size(); i++) {
        const std::string& token = tokens[i];
        sim::Bytes bytes;
        if (!sim::ParseHex(token, &bytes)) {
            *pError = token.find_first_not_of("0123456789abcdefABCDEF:-") == std::string::npos
                          ? "'" + token + "' is not a whole number of hex bytes"
                          : "'" + token + "' is not hex bytes";
            return false;
        }
        pOut->insert(pOut->end(), bytes.begin(), bytes.end());
    }
    return true;
}

// Decimal, or hex after "0x"; a leading zero does not mean octal, so "010" is ten. A lone "0x" is
// too short to count as hex and fails at the 'x' as a decimal digit. *pValue is set only on
// success.
bool ParseNumber(const std::string& token, uint32_t max, uint32_t* pValue, std::string* pError)
{
    bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
    size_t start = hex ? 2 : 0;
    uint64_t value = 0;
    bool ok = token.size() > start;
    for (size_t i = start; ok && i < token.size(); i++) {
        int digit = hex ? HexDigit(token[i]) : (token[i] >= '0' && token[i] <= '9' ? token[i] - '0' : -1);
        ok = digit >= 0;
        // A bad digit counts as 0 here, since -1 would turn into a huge unsigned value; ok is
        // already false and ends the loop.
        value = value * (hex ? 16 : 10) + uint64_t(digit < 0 ? 0 : digit);
        // Testing after each digit keeps the 64-bit value from overflowing however long the token
        // is. With a maximum of 65535, "65536" passes 6553 and fails at the last digit.
        ok = ok && value <= max;
    }
    if (!ok) {
        *pError = "'" + token + "' is not a number from 0 to " + std::to_string(max);
        return false;
    }
    *pValue = uint32_t(value);
    return true;
}

// The full 32-bit range is allowed, so writing SCRIPT_KEEP_VALUE as a number means the same as
// "keep".
bool ParseKeepOrNumber(const std::string& token, uint32_t* pValue, std::string* pError)
{
    if (token == "keep") {
        *pValue = SCRIPT_KEEP_VALUE;
        return true;
    }
    return ParseNumber(token, 0xFFFFFFFFu, pValue, pError);
}

void PutLittleEndian32(Bytes& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(uint8_t(value >> shift));
    }
}

// min and max count the tokens after the keyword. t must hold at least the keyword, or the size
// minus 1 wraps; Assemble skips empty lines before it gets here.
bool NeedArgs(const Tokens& t, size_t min, size_t max, const char* usage, std::string* pError)
{
    if (t.size() - 1 < min || t.size() - 1 > max) {
        *pError = std::string("expected '") + usage + "'";
        return false;
    }
    return true;
}

// One action statement into a record; false with the reason.
bool ParseAction(const Tokens& t, Record* pRecord, std::string* pError)
{
    const std::string& keyword = t[0];
    // The serial, pause and include branches append to it, so the caller passes a fresh record for
    // each line.
    Bytes& params = pRecord->params;
    if (keyword == "send") {
        pRecord->type = ACTION_SEND_PACKET;
        // An empty packet gets through here and is refused by CheckRecord in Assemble, as are a
        // wrong length byte, an endless pause and a bad include name.
        return ParseHexBytes(t, 1, &params, pError);
    }
    if (keyword == "serial") {
        uint32_t baud = 0, flow = 0;
        pRecord->type = ACTION_SERIAL_PORT;
        if (!NeedArgs(t, 2, 2, "serial <baud|keep> <0|1|keep>", pError) ||
            !ParseKeepOrNumber(t[1], &baud, pError)) {
            return false;
        }
        if (t[2] != "keep" && t[2] != "0" && t[2] != "1") {
            *pError = "flow control '" + t[2] + "' is not 0, 1 or keep (use an action line)";
            return false;
        }
        // "serial 115200 1" ends up as 00 C2 01 00 01 00 00 00: 115200 is 0x1C200, low byte first,
        // followed by the flow value.
        flow = t[2] == "keep" ? SCRIPT_KEEP_VALUE : uint32_t(t[2][0] - '0');
        PutLittleEndian32(params, baud);
        PutLittleEndian32(params, flow);
        return true;
    }
    if (keyword == "pause") {
        uint32_t ms = 0;
        pRecord->type = ACTION_PAUSE;
        if (!NeedArgs(t, 1, 1, "pause <ms>", pError) ||
            !ParseNumber(t[1], 0xFFFFFFFFu, &ms, pError)) {
            return false;
        }
        PutLittleEndian32(params, ms);
        return true;
    }
    if (keyword == "include") {
        pRecord->type = ACTION_NESTED_SCRIPT;
        if (!NeedArgs(t, 1, 1, "include <name>", pError)) {
            return false;
        }
        params.assign(t[1].begin(), t[1].end());
        // IncludedName looks for this NUL; without it the record would be refused.
        params.push_back(0);
        return true;
    }
    if (keyword == "action") {
        uint32_t type = 0;
        // No upper limit on tokens, as the bytes may be split over many, and none at all gives a
        // record without parameters. The maximum of 0xFFFF keeps the cast to 16 bits below from
        // losing anything.
        if (!NeedArgs(t, 1, SIZE_MAX, "action <type> <hex bytes>", pError) ||
            !ParseNumber(t[1], 0xFFFF, &type, pError)) {
            return false;
        }
        pRecord->type = uint16_t(type);
        return ParseHexBytes(t, 2, &params, pError);
    }
    *pError = "unknown statement '" + keyword + "'";
    return false;
}

// Header and trailer statements; false with the reason.
bool ParseFrame(const Tokens& t, Image* pImage, bool* pSeenHeader, std::string* pError)
{
    Bytes bytes;
    if (!ParseHexBytes(t, 1, &bytes, pError)) {
        return false;
    }
    if (t[0] == "header") {
        if (*pSeenHeader) {
            *pError = "a second header line";
            return false;
        }
        // The exact size is also what keeps the copy below inside the array.
        if (bytes.size() != pImage->header.size()) {
            *pError = "header needs 28 bytes (those after the magic), not " + std::to_string(bytes.size());
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), pImage->header.begin());
        *pSeenHeader = true;
        return true;
    }
    // Four bytes or more would be read back by Decode as the start of another action.
    if (bytes.empty() || bytes.size() >= SCRIPT_ACTION_SIZE) {
        *pError = "trailer needs 1 to 3 bytes, not " + std::to_string(bytes.size());
        return false;
    }
    pImage->trailer = bytes;
    return true;
}

// Mirrors Tokenize: a space or '#' in a name would split or cut it when the line is assembled
// again.
bool IsNameChar(uint8_t ch)
{
    return ch > 0x20 && ch < 0x7F && ch != '#';
}

std::string Hex(const Bytes& bytes, size_t from = 0)
{
    std::string out;
    char text[4];
    for (size_t i = from; i < bytes.size(); i++) {
        std::snprintf(text, sizeof text, "%02X", bytes[i]);
        out += (out.empty() ? "" : " ") + std::string(text);
    }
    return out;
}

std::string KeepOrNumber(uint32_t value)
{
    return value == SCRIPT_KEEP_VALUE ? "keep" : std::to_string(value);
}

// The name of a command packet's opcode as a comment, when it is known.
std::string OpcodeComment(const Bytes& packet)
{
    // The opcode sits in bytes 1 and 2, low byte first: 01 03 0C gives 0x0C03.
    if (packet.size() < 3 || packet[0] != 0x01) {
        return {};
    }
    const uint16_t opcode = uint16_t(packet[1] | packet[2] << 8);
    const std::string name = qzv::host::OpcodeName(opcode);
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", opcode);
    // rfind with position 0 is a prefix test. Names that say no more than the number are replaced
    // by the bare code. The text starts with '#', so Tokenize drops it when the output is
    // assembled.
    return name == "Unknown" || name.rfind("Vendor 0x", 0) == 0 ? "  # " + std::string(code)
                                                                 : "  # " + name + " (" + code + ")";
}

// The short form of a record when it reproduces its bytes exactly and
// assembles (the assembler refuses what the driver would); others are
// written as action lines.
std::optional<std::string> ShortForm(const Record& record)
{
    const Bytes& p = record.params;
    if (!CheckRecord(record).empty()) {
        return std::nullopt;
    }
    switch (record.type) {
    case ACTION_SEND_PACKET:
        return "send " + Hex(p) + OpcodeComment(p);
    case ACTION_SERIAL_PORT: {
        // CheckRecord accepts longer parameters, but the short form would lose the extra bytes, so
        // such a record falls through to an action line. The pause case does the same.
        if (p.size() != 8) break;
        uint32_t flow = LittleEndian32(p.data() + 4);
        // The serial statement can express only 0, 1 and keep; a flow value of 2 needs an action
        // line.
        if (flow > 1 && flow != SCRIPT_KEEP_VALUE) break;
        return "serial " + KeepOrNumber(LittleEndian32(p.data())) + " " + KeepOrNumber(flow);
    }
    case ACTION_PAUSE:
        if (p.size() != 4) break;
        return "pause " + std::to_string(LittleEndian32(p.data()));
    case ACTION_NESTED_SCRIPT: {
        if (p.size() < 2 || p.back() != 0) break;
        bool simple = true;
        for (size_t i = 0; i + 1 < p.size(); i++) {
            // The final NUL is left out of the loop. An earlier NUL is not a name character, so a
            // record with bytes behind its name is written as an action line.
            simple = simple && IsNameChar(p[i]);
        }
        if (!simple) break;
        return "include " + std::string(p.begin(), p.end() - 1);
    }
    default:
        break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Image> Assemble(const std::string& text, AsmError* pError)
{
    Image image;
    bool seenHeader = false;
    bool seenTrailer = false;
    std::istringstream in(text);
    std::string line;
    std::string why;
    for (size_t number = 1; std::getline(in, line); number++) {
        Tokens t = Tokenize(line);
        if (t.empty()) {
            continue;
        }
        bool ok;
        // Trailer bytes end the file, so a later statement could not keep its place; blank and
        // comment lines were skipped above and are still allowed.
        if (seenTrailer) {
            why = "nothing may follow the trailer";
            ok = false;
        } else if (t[0] == "header" || t[0] == "trailer") {
            ok = ParseFrame(t, &image, &seenHeader, &why);
            seenTrailer = t[0] == "trailer";
        } else {
            Record record;
            ok = ParseAction(t, &record, &why);
            // Has to come before CheckRecord, because IncludedName subtracts the parameter size
            // from this limit.
            if (ok && record.params.size() > SCRIPT_MAX_PARAMS) {
                why = std::to_string(record.params.size()) + " parameter bytes, at most 520";
                ok = false;
            }
            // A statement's short form must be one the driver runs; an
            // action line writes any record as given (check reports it).
            if (ok && t[0] != "action") {
                std::vector<std::string> problems = CheckRecord(record);
                if (!problems.empty()) {
                    why = problems.front() + " (an action line writes it anyway)";
                    ok = false;
                }
            }
            // Also reached by a record that failed, but the return below then discards the whole
            // image.
            image.records.push_back(std::move(record));
        }
        if (!ok) {
            if (pError != nullptr) {
                *pError = AsmError{number, why};
            }
            return std::nullopt;
        }
    }
    // Gives the records the offsets Decode would find in the encoded file: the first is at 32, and
    // after 4 parameter bytes the next is at 40.
    size_t offset = SCRIPT_HEADER_SIZE;
    for (Record& record : image.records) {
        record.offset = offset;
        offset += SCRIPT_ACTION_SIZE + record.params.size();
    }
    return image;
}

std::string Disassemble(const Image& image)
{
    std::string out;
    bool headerSet = false;
    // An all-zero header is left out of the text, since Assemble starts from zeros and gives the
    // same bytes back.
    for (uint8_t b : image.header) {
        headerSet = headerSet || b != 0;
    }
    if (headerSet) {
        out += "header " + Hex(Bytes(image.header.begin(), image.header.end())) + "\n";
    }
    for (const Record& record : image.records) {
        std::optional<std::string> line = ShortForm(record);
        // The fallback takes any type and bytes, so no record is dropped; a record without
        // parameters gives just "action <type>".
        if (!line) {
            line = "action " + std::to_string(record.type) +
                   (record.params.empty() ? "" : " " + Hex(record.params));
        }
        out += *line + "\n";
    }
    // Written last because Assemble refuses statements after the trailer.
    if (!image.trailer.empty()) {
        out += "trailer " + Hex(image.trailer) + "\n";
    }
    return out;
}

}  // namespace qzv::script
