// Which init scripts the driver's last configuration ran, and at what line
// settings it started them: the script files (".bts") the driver opened
// since the last HCI Reset on the wire, the one it started first, the ones
// that one included after it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ce/host/file_observer.h"
#include "host/lib/wire_capture.h"

namespace qzv::host {

struct InitScriptRun {
    std::vector<std::string> files;  // platform paths, in the order opened
    std::string line;                // the line's settings when the first was opened
    uint32_t baud = 0;
};

class InitScriptWatch {
public:
    // The wire tells the resets and the line; it outlives this.
    explicit InitScriptWatch(const WireCapture& wire);
    InitScriptWatch(const InitScriptWatch&) = delete;
    InitScriptWatch& operator=(const InitScriptWatch&) = delete;

    // Empty files before the first script.
    InitScriptRun LastRun() const;

private:
    void OnOpen(const std::string& path);

    const WireCapture& m_wire;
    mutable std::mutex m_mutex;  // guards what follows
    InitScriptRun m_run;
    uint64_t m_resetsAtRun = 0;

    ce::FileOpenObserver m_observer;  // last: it may call at once
};

}  // namespace qzv::host
