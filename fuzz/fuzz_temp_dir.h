// A folder of the fuzz target's own for the files a reader under test must
// open by name; removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class FuzzTempDir {
public:
    FuzzTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzv-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~FuzzTempDir()
    {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    FuzzTempDir(const FuzzTempDir&) = delete;
    FuzzTempDir& operator=(const FuzzTempDir&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
