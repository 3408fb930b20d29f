// Which files the driver opens, for a host program's account of what ran
// (the init scripts, for one): every successful CreateFileW of a file (not
// a device), with the platform path as the caller gave it. The driver is
// not aware of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ce {

// While an object lives, its listener is called after each such open, on
// the opening thread, one call at a time. Once the destructor has
// returned, it is not called again. The listener must not call the file
// API.
class FileOpenObserver {
public:
    explicit FileOpenObserver(std::function<void(const std::string& path)> listener);
    ~FileOpenObserver();
    FileOpenObserver(const FileOpenObserver&) = delete;
    FileOpenObserver& operator=(const FileOpenObserver&) = delete;

private:
    uint64_t m_id;
};

}  // namespace ce
