// The line to the harness: whole lines on standard output, one answer line
// on standard input. Lines from several threads never interleave.
#include <cstdlib>

#include "coredll.h"

namespace coredll {
namespace {

// Shared by Say and Ask, and made at first use, so start-up order does not matter.
Lock& LineLock()
{
    static Lock lock;
    return lock;
}

void WriteLine(const std::string& line)
{
    std::string out = line + "\n";
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &cbWritten,
              nullptr);
}

std::string ReadLine()
{
    std::string line;
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    char ch = 0;
    DWORD cbRead = 0;
    // One byte at a time, so nothing past the newline is taken from a later answer. End of input
    // or an error returns what has arrived so far, possibly nothing.
    while (ReadFile(hIn, &ch, 1, &cbRead, nullptr) && cbRead == 1 && ch != '\n') {
        line += ch;
    }
    return line;
}

}  // namespace

Lock::Lock() { InitializeCriticalSection(&m_cs); }
Lock::~Lock() { DeleteCriticalSection(&m_cs); }

void Say(const std::string& line)
{
    Hold hold(LineLock());
    WriteLine(line);
}

std::string Ask(const std::string& line)
{
    // Held until the answer is in, so no other thread can read it or send a line in between.
    Hold hold(LineLock());
    WriteLine(line);
    return std::getenv("QZV_WINE_HARNESS") != nullptr ? ReadLine() : std::string();
}

std::string ToUtf8(const wchar_t* psz)
{
    if (psz == nullptr) {
        return "(null)";
    }
    // The count includes the terminator: L"abc" gives 4, and text gets 3. A count of 0 is a failed
    // conversion, 1 an empty string.
    int cb = WideCharToMultiByte(CP_UTF8, 0, psz, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) {
        return std::string();
    }
    std::string text(static_cast<size_t>(cb - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, psz, -1, text.data(), cb, nullptr, nullptr);
    return text;
}

}  // namespace coredll
