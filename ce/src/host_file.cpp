// Files under the platform's root.
#include "host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ce/host/devices.h"
#include "ce/file.h"
#include "platform_internal.h"

namespace ce::detail {

namespace {
// The descriptor is ours and open, so EBADF can only mean a read on a
// write-only handle or the reverse.
DWORD FileError(int error)
{
    return error == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(error);
}
}  // namespace

HostFile::HostFile(int fd, std::string platformName) : m_fd(fd), m_name(std::move(platformName))
{
}

HostFile::~HostFile()
{
    ::close(m_fd);
}

// Repeats read(2) until the request is filled or the file ends. With 100 bytes asked and 30 left,
// the first pass gives 30, the next gives 0, and the call succeeds with 30; at the end of the file
// it succeeds with 0. On an error the count still tells how many bytes were copied before it.
BOOL HostFile::Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD cbDone = 0;
    auto* p = static_cast<char*>(pBuffer);
    // A short read only at the end of the file.
    while (cbDone < cbToRead) {
        ssize_t n = ::read(m_fd, p + cbDone, cbToRead - cbDone);
        // A signal interrupted the call before any data moved, so the same request is simply made
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *pcbRead = cbDone;
            SetLastError(FileError(errno));
            return FALSE;
        }
        if (n == 0) {
            break;
        }
        cbDone += static_cast<DWORD>(n);
    }
    *pcbRead = cbDone;
    return TRUE;
}

BOOL HostFile::Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD cbDone = 0;
    auto* p = static_cast<const char*>(pBuffer);
    while (cbDone < cbToWrite) {
        // The host may take less than it was offered. If it takes 6 of 10 bytes, the next pass
        // offers the remaining 4 from p + 6.
        ssize_t n = ::write(m_fd, p + cbDone, cbToWrite - cbDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes makes no progress and would loop forever, so it ends the call too. It
        // sets no errno, hence the fixed error code.
        if (n <= 0) {
            *pcbWritten = cbDone;
            SetLastError(n < 0 ? FileError(errno) : ERROR_WRITE_FAULT);
            return FALSE;
        }
        cbDone += static_cast<DWORD>(n);
    }
    *pcbWritten = cbDone;
    return TRUE;
}

namespace {

// open(2) flags for a disposition; false for an unknown one.
bool CreationFlags(DWORD dwDisposition, int* pFlags)
{
    // O_EXCL makes the host itself refuse an existing file, with no gap between check and
    // creation. The two dispositions that need an existing file leave out O_CREAT, so a missing
    // one fails.
    switch (dwDisposition) {
    case CREATE_NEW:
        *pFlags = O_CREAT | O_EXCL;
        return true;
    case CREATE_ALWAYS:
        *pFlags = O_CREAT | O_TRUNC;
        return true;
    case OPEN_EXISTING:
        *pFlags = 0;
        return true;
    case OPEN_ALWAYS:
        *pFlags = O_CREAT;
        return true;
    case TRUNCATE_EXISTING:
        *pFlags = O_TRUNC;
        return true;
    default:
        return false;
    }
}

int AccessFlags(DWORD dwAccess)
{
    bool bRead = (dwAccess & GENERIC_READ) != 0;
    bool bWrite = (dwAccess & GENERIC_WRITE) != 0;
    // With neither access bit set, the file is opened read-only.
    return bWrite ? (bRead ? O_RDWR : O_WRONLY) : O_RDONLY;
}

}  // namespace

std::shared_ptr<FileObject> OpenHostFile(const std::u16string& platformPath, DWORD dwAccess,
                                         DWORD dwCreationDisposition)
{
    std::string hostPath = ce::ResolvePlatformPath(platformPath);
    if (hostPath.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    hostPath = MatchCase(hostPath, RootWithoutSlash());
    int creation = 0;
    if (!CreationFlags(dwCreationDisposition, &creation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Refused before the open, because O_TRUNC on a read-only open is undefined in POSIX and could
    // empty the file.
    if (dwCreationDisposition == TRUNCATE_EXISTING && !(dwAccess & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Has to be asked before the open, which may create the file and so hide whether it was there.
    bool bExisted = ::access(hostPath.c_str(), F_OK) == 0;
    int fd = ::open(hostPath.c_str(), AccessFlags(dwAccess) | creation | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A missing folder on the way is a missing path, as on the target.
        DWORD dwError = errno == ENOENT && (creation & O_CREAT) ? ERROR_PATH_NOT_FOUND
                        : errno == EEXIST                       ? ERROR_FILE_EXISTS
                                                                : ErrorFromErrno(errno);
        SetLastError(dwError);
        return nullptr;
    }
    struct stat st;
    // open(2) accepts a directory for reading, so the type is checked here, on the descriptor just
    // opened instead of on the path.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Creating over an existing file succeeds and says so.
    bool bOpensAlways =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    // The last error is set on success as well: OPEN_ALWAYS gives ERROR_ALREADY_EXISTS for a file
    // that was there and ERROR_SUCCESS for a new one.
    SetLastError(bOpensAlways && bExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return std::make_shared<HostFile>(fd, ce::ToUtf8(platformPath));
}

}  // namespace ce::detail
