// The controller's end of a serial line: a pseudo-terminal it creates (the
// host opens the published slave path) or an existing tty it opens. One
// thread reads the line into the Controller and writes what it hands out.
//
// A pty has no real line: bytes pass at memory speed whatever the baud
// rate, and RTS/CTS does nothing. What the host side set is still visible:
// on Linux tcgetattr on the master reports the slave's termios, so
// LineSettings() shows the baud rate and CRTSCTS the host last set
// ("the script switched to 921600 with flow control"). With an existing
// tty, LineSettings() shows that tty's own settings.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/controller.h"
#include "sim/unique_fd.h"

namespace sim {

struct SerialSettings {
    bool valid = false;     // false: tcgetattr failed
    unsigned baud = 0;      // output speed in bits per second; 0 for B0
    bool crtscts = false;   // hardware flow control asked for
    bool raw = false;       // no canonical mode, no echo, no output processing
    unsigned dataBits = 8;
    char parity = 'N';      // 'N', 'E' or 'O'
    unsigned stopBits = 1;
    std::string ToString() const;  // "baud=921600 crtscts=1 raw=1 format=8N1"
};

// The settings of an open tty (master or slave of a pty alike).
SerialSettings ReadSerialSettings(int fd);

struct PtyOptions {
    std::string path;         // empty: create a pty pair; else a tty (anything else is refused)
    bool paceToBaud = false;  // keep both directions to the baud rate the host set
    // Called once on the link's thread when the line failed and the thread
    // gives up (a program ends then rather than serve a dead line).
    std::function<void()> onFailure;
};

class PtyLink {
public:
    // Throws std::system_error when the line cannot be set up, and
    // std::runtime_error for a path that is not a tty.
    explicit PtyLink(Controller& controller, PtyOptions options = {});
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // The path the host opens ("/dev/pts/N"), or the path given.
    const std::string& SlavePath() const { return m_slavePath; }
    SerialSettings LineSettings() const;
    // How often the rate a paced line keeps to changed from one piece of
    // traffic to the next. Only the host's open and its rate changes should
    // move it: any opener of the slave can set its termios, and a rate
    // someone else set (another process that opened this pty's path) is
    // kept to all the same, without a word from the host's driver.
    uint64_t PacedRateChanges() const { return m_pacedRateChanges.load(); }
    // Empty while the line works; the reason once the thread gave up.
    std::string Error() const;

private:
    void Run();
    bool Pump();  // false: the line failed, the thread ends
    bool ReadLine();
    bool WriteLine();
    bool GiveUp(const char* what);
    // The line's rate for the next piece, noted before the piece crosses,
    // so that whoever sees the piece sees the rate counted too.
    unsigned RateForPiece();
    static Clock::time_point PacedUntil(Clock::time_point notBefore, size_t size, unsigned baud);

    static constexpr size_t kPacedReadSize = 256;

    Controller& m_controller;
    PtyOptions m_options;
    UniqueFd m_line;        // master, or the tty opened by path
    UniqueFd m_slaveHold;   // keeps the slave open so the master never sees a hang-up
    UniqueFd m_wake;        // eventfd: the controller has output, or stop
    std::string m_slavePath;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_errorMutex;
    std::string m_error;
    // Owned by the thread: the chunk being written and output pacing.
    Bytes m_pending;
    size_t m_offset = 0;
    Clock::time_point m_writeNotBefore{};
    Clock::time_point m_readNotBefore{};
    std::optional<unsigned> m_pacedBaud;  // the rate of the last piece paced
    std::atomic<uint64_t> m_pacedRateChanges{0};
    std::thread m_thread;
};

}  // namespace sim
