// A file under the platform's root, opened on the host.
#pragma once

#include <mutex>
#include <string>

#include "object.h"

namespace ce::detail {

// Owns the descriptor; reads and writes are serialised because they share
// the file position.
class HostFile : public FileObject {
public:
    HostFile(int fd, std::string platformName);
    ~HostFile() override;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    BOOL Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead) override;
    BOOL Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten) override;
    std::string Describe() const override { return m_name; }

private:
    std::mutex m_mutex;
    int m_fd;
    const std::string m_name;
};

// Opens <root>/<path> as CreateFileW would; null with the last error set.
std::shared_ptr<FileObject> OpenHostFile(const std::u16string& platformPath, DWORD dwAccess,
                                         DWORD dwCreationDisposition);

}  // namespace ce::detail
