// Where NKDbgPrintfW's lines go. Lines are written whole; two threads'
// lines never interleave.
#pragma once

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

}  // namespace ce
