// Reads the event-log files that the platform's CeLogData writes (format in
// docs/event-log.md), one record at a time. A reader of the log is a party
// of its own, so this does not share code with the writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qzv::eventlog {

struct LogRecord {
    size_t index = 0;     // position in the file, from 1
    uint64_t offset = 0;  // of the record's header
    uint16_t id = 0;
    uint16_t flag = 0;
    uint16_t bits = 0;  // 0x0001 time stamp requested, 0x0002 flagged
    uint32_t zoneUser = 0;
    uint32_t zoneCE = 0;
    uint64_t usecWritten = 0;  // microseconds since 1970-01-01 UTC
    std::vector<uint8_t> data;
};

class EventLogReader {
public:
    // Opens the file and checks its header; false with a message (without
    // the file name) when it cannot be read or is not an event log.
    bool Open(const std::string& path, std::string* pError);

    enum class Result { Record, End, Error };
    // The next record; Error with a message for a truncated record or a
    // read error, after which the reader stays at the error.
    Result Next(LogRecord* pRecord, std::string* pError);

private:
    bool ReadExactly(void* pBuffer, size_t cb, size_t* pcbGot);

    struct FileCloser {
        void operator()(std::FILE* pFile) const { std::fclose(pFile); }
    };
    std::unique_ptr<std::FILE, FileCloser> m_file;
    uint64_t m_offset = 0;
    size_t m_index = 0;
    bool m_bFailed = false;
};

}  // namespace qzv::eventlog
