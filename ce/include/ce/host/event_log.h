// Host side of the event log that CeLogData writes to.
//
// Every record is kept in memory (the newest kEventLogMemoryLimit, for
// tests); when a log file is configured, it is also appended to that file. File format
// (docs/event-log.md), all numbers little-endian:
//
//   file header, 16 bytes, written when the file is created:
//     0  8  magic "QZVCELOG"
//     8  2  version, 1
//    10  2  header size in bytes, 16 (a reader skips what it does not know)
//    12  4  reserved, 0
//   then one record after another, each written with one write():
//     0  2  event id
//     2  2  data length N
//     4  2  flag (CeLogData's wFlag)
//     6  2  bits: 0x0001 time stamp requested (fTimeStamp),
//                 0x0002 flagged (bFlagged); others 0
//     8  4  user zone mask
//    12  4  kernel zone mask
//    16  8  write time, microseconds since 1970-01-01 UTC; always filled,
//           whether or not a time stamp was requested
//    24  N  data
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ce/types.h"

namespace ce {

// Appends from now on to the file at the path, creating it (with its
// header) when it does not exist. An existing file must begin with a valid
// header and hold only whole records; otherwise it is refused and left
// untouched. Returns false, with a debug-output line saying why, when the
// file is refused or cannot be opened; records then stay in memory only.
// An empty path closes the file: memory only (the default).
bool SetEventLogPath(const std::string& path);
std::string EventLogPath();  // empty when none is open

// Records kept in memory, newest last. Small: a long-running host appends
// one per radio-on period, and only tests read them back.
constexpr size_t kEventLogMemoryLimit = 1024;

struct EventLogRecord {
    WORD wId = 0;
    WORD wFlag = 0;
    bool fTimeStamp = false;
    bool fFlagged = false;
    DWORD dwZoneUser = 0;
    DWORD dwZoneCE = 0;
    uint64_t usecWritten = 0;  // microseconds since 1970-01-01 UTC
    std::vector<BYTE> data;
};

namespace test {

// The records in memory, oldest first.
std::vector<EventLogRecord> EventLogRecords();
void ClearEventLogRecords();
// Closes the file and forgets the records in memory.
void ResetEventLog();

}  // namespace test
}  // namespace ce
