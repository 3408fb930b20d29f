// Watching the init scripts open.
#include "host/lib/init_script_watch.h"

#include <strings.h>

namespace qzv::host {

InitScriptWatch::InitScriptWatch(const WireCapture& wire)
    : m_wire(wire), m_observer([this](const std::string& path) { OnOpen(path); })
{
}

InitScriptRun InitScriptWatch::LastRun() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_run;
}

void InitScriptWatch::OnOpen(const std::string& path)
{
    constexpr size_t kSuffix = 4;  // ".bts", in any case as the platform's names are
    if (path.size() <= kSuffix || ::strcasecmp(path.c_str() + path.size() - kSuffix, ".bts") != 0) {
        return;
    }
    const WireStats wire = m_wire.Stats();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reset since the last script: a new configuration begins.
    if (m_run.files.empty() || wire.resets != m_resetsAtRun) {
        m_run = InitScriptRun{{}, wire.line, wire.baud};
        m_resetsAtRun = wire.resets;
    }
    // A file opened twice in one run (read again, or included twice) is one file.
    for (const std::string& file : m_run.files) {
        if (::strcasecmp(file.c_str(), path.c_str()) == 0) {
            return;
        }
    }
    m_run.files.push_back(path);
}

}  // namespace qzv::host
