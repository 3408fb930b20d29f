// The event-log file that CeLogData appends to (format in
// ce/host/event_log.h). Owned by the event log, which serialises all calls.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace ce::detail {

constexpr char kEventLogMagic[8] = {'Q', 'Z', 'V', 'C', 'E', 'L', 'O', 'G'};
constexpr WORD kEventLogVersion = 1;
constexpr WORD kEventLogHeaderSize = 16;
constexpr size_t kEventLogRecordHeaderSize = 24;

class EventLogFile {
public:
    // Creates the file with its header, or opens an existing one that
    // passes the checks; null with the reason when refused. A refused file
    // is not written.
    static std::unique_ptr<EventLogFile> Open(const std::string& path, std::string* pError);
    ~EventLogFile();
    EventLogFile(const EventLogFile&) = delete;
    EventLogFile& operator=(const EventLogFile&) = delete;

    // One write() of the whole record. After a failed or short write the
    // file is cut back to its previous end, so it only ever holds whole
    // records.
    bool Append(const std::vector<BYTE>& bytes, std::string* pError);
    const std::string& Path() const { return m_path; }

private:
    EventLogFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

    int m_fd;
    std::string m_path;
};

}  // namespace ce::detail
