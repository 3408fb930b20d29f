// The controller's end of a pseudo-terminal for the benchmarks, and the
// raw end used as the baseline: plain blocking-style I/O on non-blocking
// descriptors, waiting in poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class PtyPair {
public:
    PtyPair();  // raw mode on both ends, non-blocking
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Valid() const { return m_master >= 0; }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// All bytes, waiting while the line is full; false on an error.
bool WriteAll(int fd, const uint8_t* pb, size_t cb);
// Exactly cb bytes, waiting for them; false on an error or time-out.
bool ReadExact(int fd, uint8_t* pb, size_t cb, int timeoutMs = 5000);
// Whatever is there, waiting at most timeoutMs for something; bytes read.
size_t ReadSome(int fd, uint8_t* pb, size_t cb, int timeoutMs);

// Reads a line as the platform's serial driver does: up to 4096 bytes at a
// time into a buffer of its own, from which each packet is copied out.
class ChunkReader {
public:
    explicit ChunkReader(int fd) : m_fd(fd) {}
    // Exactly cb bytes into pb; false on an error or time-out.
    bool Read(uint8_t* pb, size_t cb, int timeoutMs = 5000);
    // System calls made so far (reads and polls).
    uint64_t Syscalls() const { return m_cSyscalls; }

private:
    int m_fd;
    uint8_t m_ab[4096];
    size_t m_head = 0;
    size_t m_tail = 0;
    uint64_t m_cSyscalls = 0;
};

}  // namespace bench
