// Creating, checking and appending to the event-log file.
#include "event_log_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ce::detail {
namespace {

// Owns a descriptor until released.
class Fd {
public:
    // Takes the result of open() as it is: a negative value is held but never closed, so the
    // caller can test Get() afterwards.
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    // After this the destructor closes nothing and the caller owns the descriptor.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Uses errno as it stands, so call it straight after the failing call, before another one can
// overwrite the reason.
std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Reads what PutLe in event_log.cpp writes, starting from the highest byte: 34 12 gives 0x1234.
// The loop tests i before lowering it, so it ends after index 0 without wrapping.
uint64_t Le(const BYTE* p, size_t cb)
{
    uint64_t value = 0;
    for (size_t i = cb; i-- > 0;) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Writes all bytes at the end (O_APPEND), retrying only interruptions that
// wrote nothing.
bool WriteAll(int fd, const void* pData, size_t cb)
{
    ssize_t written;
    do {
        written = ::write(fd, pData, cb);
    } while (written < 0 && errno == EINTR);
    // A short write sets no errno, but the callers build their message from it, so one is supplied
    // here. The rest is not written in a second call; the callers cut the file back instead.
    if (written >= 0 && static_cast<size_t>(written) != cb) {
        errno = ENOSPC;  // a short write: the file system is full
        return false;
    }
    return written >= 0;
}

bool WriteHeader(int fd, std::string* pError)
{
    BYTE header[kEventLogHeaderSize] = {};
    std::memcpy(header, kEventLogMagic, sizeof(kEventLogMagic));
    // Version and header size are stored low byte first, as CheckExisting reads them. Bytes 12 to
    // 15 stay zero from the initialiser.
    header[8] = kEventLogVersion & 0xFF;
    header[9] = kEventLogVersion >> 8;
    header[10] = kEventLogHeaderSize & 0xFF;
    header[11] = kEventLogHeaderSize >> 8;
    if (!WriteAll(fd, header, sizeof(header))) {
        *pError = ErrnoText("cannot write the header");
        // Emptying the file lets a later Open write the header afresh; a partial header would be
        // refused. The message is built first because this call can change errno.
        if (::ftruncate(fd, 0) != 0) {
            *pError += " (and cannot empty the file again)";
        }
        return false;
    }
    return true;
}

// A read that ends early counts as failure, so a true result means all cb bytes are filled.
bool ReadAt(int fd, BYTE* p, size_t cb, off_t offset)
{
    ssize_t got;
    do {
        got = ::pread(fd, p, cb, offset);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(cb);
}

// The header and the chain of record lengths must fit the file exactly:
// appending after a foreign header or a torn record would make what
// follows unreadable.
bool CheckExisting(int fd, off_t size, std::string* pError)
{
    BYTE header[kEventLogHeaderSize];
    if (size < static_cast<off_t>(sizeof(header)) || !ReadAt(fd, header, sizeof(header), 0) ||
        std::memcmp(header, kEventLogMagic, sizeof(kEventLogMagic)) != 0) {
        *pError = "not an event log (no QZVCELOG header); left untouched";
        return false;
    }
    const uint64_t version = Le(header + 8, 2);
    const uint64_t headerSize = Le(header + 10, 2);
    if (version != kEventLogVersion) {
        *pError = "unsupported event log version " + std::to_string(version) + "; left untouched";
        return false;
    }
    // A header longer than 16 bytes is accepted, and the records then start where it says.
    if (headerSize < kEventLogHeaderSize || static_cast<off_t>(headerSize) > size) {
        *pError = "bad header size " + std::to_string(headerSize) + "; left untouched";
        return false;
    }
    off_t offset = static_cast<off_t>(headerSize);
    // Walks the lengths without reading the data. With a 16-byte header and records of 5 and 0
    // data bytes, offset goes 16, 45, 69, and a file of 69 bytes passes. One of 60 bytes stops at
    // 45, where 15 bytes are too few for a record header.
    while (offset < size) {
        BYTE record[kEventLogRecordHeaderSize];
        if (size - offset < static_cast<off_t>(sizeof(record)) ||
            !ReadAt(fd, record, sizeof(record), offset)) {
            break;
        }
        // Each step is at least 24 bytes, so the loop ends. A length that points past the end
        // makes offset overshoot size, which the test below refuses.
        offset += static_cast<off_t>(sizeof(record) + Le(record + 2, 2));
    }
    if (offset != size) {
        *pError = "ends in a torn record; left untouched";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<EventLogFile> EventLogFile::Open(const std::string& path, std::string* pError)
{
    // Read access is needed for CheckExisting; O_APPEND places every write at the current end, so
    // no seek is needed before writing.
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.Get() < 0) {
        *pError = ErrnoText("cannot open");
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) {
        *pError = ErrnoText("cannot stat");
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *pError = "not a regular file; left untouched";
        return nullptr;
    }
    // A new or empty file gets its header; anything else is checked.
    const bool bOk = st.st_size == 0 ? WriteHeader(fd.Get(), pError)
                                     : CheckExisting(fd.Get(), st.st_size, pError);
    if (!bOk) {
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique. Release hands the descriptor
    // over, so that fd does not close it on return.
    return std::unique_ptr<EventLogFile>(new EventLogFile(fd.Release(), path));
}

EventLogFile::~EventLogFile()
{
    ::close(m_fd);
}

bool EventLogFile::Append(const std::vector<BYTE>& bytes, std::string* pError)
{
    // Noted before the write as the point to cut back to: if the end is 45 and 10 bytes of a
    // record get written, the file shrinks from 55 to 45 again.
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (end < 0) {
        *pError = ErrnoText("cannot find the end of " + m_path);
        return false;
    }
    if (!WriteAll(m_fd, bytes.data(), bytes.size())) {
        *pError = ErrnoText("cannot append to " + m_path);
        if (::ftruncate(m_fd, end) != 0) {
            *pError += " (and cannot cut back the torn record)";
        }
        return false;
    }
    return true;
}

}  // namespace ce::detail
