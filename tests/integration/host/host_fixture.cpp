// Shared pieces of the host tests.
#include "host_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace hosttest {

// Gives the host tests a private folder that lasts for one test, strict readers for two kinds of
// capture file, and a way to run shell commands. The readers load the whole file, check its
// 16-byte header, then walk the records, each a 24-byte header followed by its data. They return
// everything or nothing: the first bad record empties the result and puts the reason in *error.
void HostTest::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qzv-host-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call. A failure here is fatal, and gtest then skips the test body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
}

void HostTest::TearDown()
{
    std::error_code ignored;
    // The error_code overload reports failures instead of throwing, so a failed cleanup can't turn
    // a passed test into a failed one.
    std::filesystem::remove_all(m_dir, ignored);
}

void HostTest::WriteFile(const std::string& name, const std::string& text) const
{
    std::ofstream(Path(name), std::ios::binary) << text;
}

namespace {

// Reads big-endian, the byte order of btsnoop headers. The caller must make sure that at + 3 is
// inside the buffer.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

// The packet is exactly as long as its H4 header says.
bool WholeH4(const std::vector<uint8_t>& p)
{
    size_t header;
    // The first byte is the H4 packet type: 1 command, 2 ACL data, 3 SCO data, 4 event. An empty
    // packet takes the 0 path and is refused by the default.
    switch (p.empty() ? 0 : p[0]) {
    case 1: case 3: header = 3; break;
    case 2: header = 4; break;
    case 4: header = 2; break;
    default: return false;
    }
    if (p.size() < 1 + header) {
        return false;
    }
    // Only ACL has a two-byte length, low byte first. The reset command 01 03 0c 00 has length 0
    // in p[3], so its size must be 1 + 3 + 0 = 4.
    size_t length = p[0] == 2 ? (p[3] | p[4] << 8) : p[0] == 4 ? p[2] : p[3];
    return p.size() == 1 + header + length;
}

}  // namespace

std::vector<SnoopRecord> ReadBtsnoop(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<SnoopRecord> records;
    static const uint8_t kMagic[] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    if (b.size() < 16 || !std::equal(kMagic, kMagic + 8, b.begin()) || Be32(b, 8) != 1 || Be32(b, 12) != 1002) {
        *error = "not a btsnoop version 1 file with datalink 1002";
        return {};
    }
    size_t at = 16;
    while (at < b.size()) {
        // The subtraction can't wrap because at is below b.size() here, and it must come before
        // the Be32 calls that read the header.
        if (b.size() - at < 24) {
            *error = "a record header is cut off at offset " + std::to_string(at);
            return {};
        }
        uint32_t original = Be32(b, at), included = Be32(b, at + 4), flags = Be32(b, at + 8);
        if (original != included || b.size() - at - 24 < included) {
            *error = "a record is cut off at offset " + std::to_string(at);
            return {};
        }
        SnoopRecord record{(flags & 1) != 0, std::vector<uint8_t>(b.begin() + at + 24, b.begin() + at + 24 + included)};
        bool commandOrEvent = !record.packet.empty() && (record.packet[0] == 1 || record.packet[0] == 4);
        // Flag bit 0 is the direction and bit 1 marks commands and events, so bit 1 has to agree
        // with the packet's H4 type.
        if (!WholeH4(record.packet) || ((flags & 2) != 0) != commandOrEvent) {
            *error = "record " + std::to_string(records.size() + 1) + " is not a whole H4 packet with matching flags";
            return {};
        }
        records.push_back(std::move(record));
        at += 24 + included;
    }
    return records;
}

std::vector<MonitorRecord> ReadMonitorCapture(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t kMagic[] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    if (b.size() < 16 || !std::equal(kMagic, kMagic + 8, b.begin()) || Be32(b, 8) != 1 || Be32(b, 12) != 2001) {
        *error = "not a btsnoop version 1 file with datalink 2001";
        return {};
    }
    std::vector<MonitorRecord> records;
    for (size_t at = 16; at < b.size();) {
        // The order matters: the size test short-circuits before Be32 could read past the end of a
        // cut header.
        if (b.size() - at < 24 || Be32(b, at) != Be32(b, at + 4) || b.size() - at - 24 < Be32(b, at + 4)) {
            *error = "a record is cut off at offset " + std::to_string(at);
            return {};
        }
        const uint32_t included = Be32(b, at + 4), flags = Be32(b, at + 8);
        const uint64_t stamp = static_cast<uint64_t>(Be32(b, at + 16)) << 32 | Be32(b, at + 20);
        // The flags word carries two fields here: 0x0001000c gives index 1 and opcode 12.
        records.push_back(MonitorRecord{static_cast<uint16_t>(flags >> 16), static_cast<uint16_t>(flags),
                                        std::vector<uint8_t>(b.begin() + at + 24, b.begin() + at + 24 + included),
                                        stamp});
        at += 24 + included;
    }
    return records;
}

int RunCommand(const std::string& command, std::string* output)
{
    output->clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char chunk[4096];
    size_t got;
    // Reading until end of file before pclose keeps the command from blocking on a full pipe.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output->append(chunk, got);
    }
    int status = ::pclose(pipe);
    // An ending that is not a normal exit gives -1, which can't be mistaken for an exit code of 0
    // to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name)
{
    std::string ignored;
    return RunCommand("command -v " + name, &ignored) == 0;
}

}  // namespace hosttest
