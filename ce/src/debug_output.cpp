// Kernel debug output: each call formats one line and hands it whole to the
// sink, the live captures and the listeners, under one lock, so lines of
// different threads never interleave. A line that nothing takes (no sink,
// no capture, no listener) is not even formatted.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "ce/host.h"
#include "ce/kernel.h"
#include "platform_internal.h"

namespace ce {

struct DebugCapture::Impl {
    std::vector<std::string> lines;
};

namespace {

struct FileCloser {
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};

enum class SinkKind { Stderr, File, None };

class DebugOutput {
public:
    void Emit(const std::string& line, uint32_t threadId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::vector<std::string>* pLines : m_captures) {
            pLines->push_back(line);
        }
        if (!m_listeners.empty()) {
            // Stamped under the lock, so the stamps keep the lines' order.
            const DebugLine stamped{line, threadId, std::chrono::system_clock::now()};
            for (const auto* pListener : m_listeners) {
                (*pListener)(stamped);
            }
        }
        if (m_kind == SinkKind::None) {
            return;
        }
        std::string text = WithoutCarriageReturns(line);
        FILE* pOut = m_kind == SinkKind::File ? m_file.get() : stderr;
        // A caller may print between a failed call and reading errno.
        const int savedErrno = errno;
        errno = 0;
        const bool fWritten = std::fwrite(text.data(), 1, text.size(), pOut) == text.size();
        if ((std::fflush(pOut) != 0 || !fWritten) && m_kind == SinkKind::File) {
            NoteFileErrorLocked();
        }
        errno = savedErrno;
    }

    std::string CloseFile()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kind != SinkKind::File) {
            return {};
        }
        errno = 0;
        if (std::fclose(m_file.release()) != 0) {
            NoteFileErrorLocked();
        }
        m_kind = SinkKind::None;
        UpdateWantedLocked();
        return std::exchange(m_fileError, std::string());
    }

    // Whether a line now would reach a sink or a capture. Set and cleared
    // under the lock, read without it: a sink or capture set up before a
    // call (in the program's order) sees its line.
    bool Wanted() const { return m_fWanted.load(); }

    void SetKind(SinkKind kind, std::unique_ptr<FILE, FileCloser> file = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kind = kind;
        m_file = std::move(file);
        m_fileError.clear();
        UpdateWantedLocked();
    }

    void Listen(const std::function<void(const DebugLine&)>* pListener)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listeners.push_back(pListener);
        UpdateWantedLocked();
    }

    void Unlisten(const std::function<void(const DebugLine&)>* pListener)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            if (*it == pListener) {
                m_listeners.erase(it);
                break;
            }
        }
        UpdateWantedLocked();
    }

    void Attach(std::vector<std::string>* capture)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captures.push_back(capture);
        UpdateWantedLocked();
    }

    void Detach(std::vector<std::string>* capture)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_captures.begin(); it != m_captures.end(); ++it) {
            if (*it == capture) {
                m_captures.erase(it);
                break;
            }
        }
        UpdateWantedLocked();
    }

    // Captures are read under the same lock as they are written.
    template <class F>
    auto WithLock(F f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f();
    }

private:
    static std::string WithoutCarriageReturns(const std::string& line)
    {
        std::string text;
        text.reserve(line.size());
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') {
                continue;
            }
            text += line[i];
        }
        return text;
    }

    // The first failure only: later ones follow from it.
    void NoteFileErrorLocked()
    {
        if (m_fileError.empty()) {
            m_fileError = errno != 0 ? std::strerror(errno) : "write failed";
        }
    }

    void UpdateWantedLocked()
    {
        m_fWanted.store(m_kind != SinkKind::None || !m_captures.empty() || !m_listeners.empty());
    }

    std::mutex m_mutex;
    std::atomic<bool> m_fWanted{true};
    SinkKind m_kind = SinkKind::Stderr;
    std::unique_ptr<FILE, FileCloser> m_file;
    std::string m_fileError;  // the file's first failure
    std::vector<std::vector<std::string>*> m_captures;  // the live captures' lines
    std::vector<const std::function<void(const DebugLine&)>*> m_listeners;
};

DebugOutput& Output()
{
    static DebugOutput* output = new DebugOutput;  // lines may come during static destruction
    return *output;
}

const bool g_resetRegistered =
    detail::RegisterResetHook([] { Output().SetKind(SinkKind::Stderr); });

}  // namespace

void SetDebugSinkStderr()
{
    Output().SetKind(SinkKind::Stderr);
}

bool SetDebugSinkFile(const std::string& path)
{
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "ae"));
    if (!file) {
        return false;
    }
    Output().SetKind(SinkKind::File, std::move(file));
    return true;
}

void SetDebugSinkNone()
{
    Output().SetKind(SinkKind::None);
}

std::string CloseDebugSinkFile()
{
    return Output().CloseFile();
}

DebugCapture::DebugCapture() : m_pImpl(new Impl)
{
    Output().Attach(&m_pImpl->lines);
}

DebugCapture::~DebugCapture()
{
    Output().Detach(&m_pImpl->lines);
    delete m_pImpl;
}

DebugListener::DebugListener(std::function<void(const DebugLine&)> listener)
    : m_listener(std::move(listener))
{
    Output().Listen(&m_listener);
}

DebugListener::~DebugListener()
{
    Output().Unlisten(&m_listener);
}

std::vector<std::string> DebugCapture::Lines() const
{
    return Output().WithLock([this] { return m_pImpl->lines; });
}

size_t DebugCapture::Count(const std::string& text) const
{
    return Output().WithLock([&] {
        size_t count = 0;
        for (const std::string& line : m_pImpl->lines) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    });
}

void DebugCapture::Clear()
{
    Output().WithLock([this] {
        m_pImpl->lines.clear();
        return 0;
    });
}

}  // namespace ce

extern "C" void NKDbgPrintfW(LPCWSTR pszFormat, ...)
{
    if (!ce::Output().Wanted()) {
        return;
    }
    WCHAR line[1024];
    va_list args;
    va_start(args, pszFormat);
    // On overflow the formatter leaves the part that fit, unterminated, as
    // it does on an exact fit: a long line is cut at 1023 characters.
    (void)_vsnwprintf(line, sizeof line / sizeof line[0] - 1, pszFormat, args);
    va_end(args);
    line[sizeof line / sizeof line[0] - 1] = 0;
    ce::Output().Emit(ce::ToUtf8(line), GetCurrentThreadId());
}
