// A fresh folder for one test's files, removed with everything in it when
// the test leaves its scope.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "host/lib/temp_dir.h"

namespace qzv::test {

class TempDir : public qzv::host::TempDir {
public:
    TempDir() : qzv::host::TempDir("qzv-test") {}

    // Writes a file of these bytes in the folder; its path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream out(File(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return File(name);
    }
};

}  // namespace qzv::test
