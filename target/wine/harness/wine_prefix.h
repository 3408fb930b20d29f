// A private Wine prefix for the run: wine64 found, the environment that
// keeps Wine quiet and headless, the first start bounded, the programs and
// init scripts put in place, and a COM port mapped to a pseudo-terminal.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace harness {

struct WineTools {
    std::filesystem::path wine64;
    std::filesystem::path wineserver;
    std::filesystem::path wine32;  // the 32-bit loader; empty without one
};

// wine64: QZV_WINE64 alone when it is set; else wine64 on the PATH, then
// Debian's /usr/lib/wine. The 32-bit loader likewise: QZV_WINE32 alone, else
// the wine beside wine64 when it is a 32-bit program, then /usr/lib/wine/wine
// (Debian's wine32).
std::optional<WineTools> FindWine();

class WinePrefix {
public:
    WinePrefix(WineTools tools, std::filesystem::path prefix);
    ~WinePrefix();  // stops the prefix's wineserver
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // Starts the prefix's wineserver and creates the prefix on its first
    // use; false (said why) when Wine does not finish within the time-out.
    bool Boot(std::chrono::seconds timeout);
    // Copies every file of from (not recursing) into the C: drive's folder.
    void Stage(const std::filesystem::path& from, const std::string& driveFolder,
               const std::string& extension);
    // dosdevices/comN -> the terminal path.
    void MapComPort(int number, const std::string& terminal);

    std::filesystem::path DriveC() const { return m_prefix / "drive_c"; }
    const WineTools& Tools() const { return m_tools; }

private:
    bool StartServer(std::chrono::seconds timeout);
    // Two runs of one build share the prefix and its COM port mapping: the
    // second waits for the first (a lock file beside the prefix, held until
    // the prefix's wineserver has stopped).
    bool Lock();

    WineTools m_tools;
    std::filesystem::path m_prefix;
    int m_lockFd = -1;
};

}  // namespace harness
