// What the line benchmark runs against: two paced simulators (one for the
// driver, one for the raw program), the init scripts that set the driver's
// baud rate, and the raw program's end of a line.
#pragma once

#include <memory>
#include <string>

#include "sim_process.h"

namespace bench {

// The process's user and system CPU time in microseconds.
double ProcessCpuUs();

// A paced qzv-sim child with its control socket at controlPath; null with
// the reason on failure.
std::unique_ptr<qzv::host::SimProcess> StartPacedSim(const std::string& controlPath,
                                                     std::string* pError);

// A platform root whose Windows folder holds "line_<baud>.bts", a script of
// one serial action (that baud, RTS/CTS), assembled by qzv-script for this
// run. The folder is removed when the object goes.
class ScriptRoot {
public:
    ScriptRoot();
    ~ScriptRoot();
    ScriptRoot(const ScriptRoot&) = delete;
    ScriptRoot& operator=(const ScriptRoot&) = delete;

    // Assembles the script for this baud (once); its name, empty on failure.
    std::u16string ScriptFor(unsigned baud, std::string* pError);
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The raw program's end: the tty opened and set as a plain program does it
// (raw, the baud rate, RTS/CTS), non-blocking, closed by the destructor.
class RawLine {
public:
    RawLine(const std::string& path, unsigned baud);
    ~RawLine();
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

}  // namespace bench
