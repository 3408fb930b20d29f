// A private folder made with mkdtemp and removed, with everything in it,
// when its owner goes. The host keeps its simulator's socket in one, the
// soak its host's sockets, each test its files.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qzv::host {

class TempDir {
public:
    // BASE/PREFIX-XXXXXX; BASE is the system's temporary folder when empty.
    explicit TempDir(const std::string& prefix, std::string base = {})
    {
        if (base.empty()) {
            std::error_code ignored;
            base = std::filesystem::temp_directory_path(ignored).string();
        }
        std::string pattern = base + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        } else {
            m_error = std::strerror(errno);
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // False when the folder could not be made; Error() then says why.
    bool Ok() const { return !m_path.empty(); }
    const std::string& Error() const { return m_error; }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::string m_error;
};

}  // namespace qzv::host
