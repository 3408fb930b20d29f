// Where NKDbgPrintfW's lines go. Lines are written whole; two threads'
// lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ce {

// stderr, as UTF-8 with CR LF turned into LF (the default).
void SetDebugSinkStderr();
// Appends to a file (UTF-8, LF); false when it cannot be opened.
bool SetDebugSinkFile(const std::string& path);
// Drops every line (captures still see them).
void SetDebugSinkNone();
// Closes a file sink (lines go nowhere after it, as with None) and tells
// how the file fared: empty when every line reached it, else the first
// failure to write, flush or close it ("No space left on device"). Empty
// when the sink is no file.
std::string CloseDebugSinkFile();

// While an object lives, every line is also kept in memory, exactly as
// formatted (UTF-8, CR LF kept). Captures nest; each sees the lines from
// its creation on.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Lines that contain the text.
    size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) != 0; }
    void Clear();

private:
    struct Impl;
    Impl* m_pImpl;
};

// One line as it was written: the text exactly as formatted (UTF-8, CR LF
// kept), the platform thread id of the writer, and when it was written.
struct DebugLine {
    const std::string& text;
    uint32_t threadId;
    std::chrono::system_clock::time_point at;
};

// While an object lives, its listener is called for every line, on the
// writing thread, under the output's lock: one line at a time, in the
// order the lines were written, stamped in that order. The listener must
// not write debug output itself. Once the destructor has returned, it is
// not called again.
class DebugListener {
public:
    explicit DebugListener(std::function<void(const DebugLine&)> listener);
    ~DebugListener();
    DebugListener(const DebugListener&) = delete;
    DebugListener& operator=(const DebugListener&) = delete;

private:
    std::function<void(const DebugLine&)> m_listener;
};

}  // namespace ce
