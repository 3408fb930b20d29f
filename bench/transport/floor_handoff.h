// The least a two-thread hand-off can cost per packet: a caller posts the
// packet to one worker thread and waits until the worker has written it to
// the line. No driver code. WritePacket must return only once the dispatch
// thread has handled the caller's packet, so this is the ceiling of what
// the driver can reach host to controller: whatever the driver loses
// beyond it is its own. A caller may also post a read, which the worker
// serves from the line with blocking reads, as ReadPacket's caller waits
// for the dispatch thread: a command's round trip through both; it reads
// the line 4096 bytes at a time, as the serial driver does. With one
// processor to run on, neither side spins, whatever the policy says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pty_peer.h"

namespace bench {

// How a side waits for the other: spin up to spinUs looking at the word,
// then block in a futex or in a condition variable. emptyRead adds the
// serial driver's one non-blocking read of the line after each write, to
// tell what that second system call costs.
struct FloorPolicy {
    const char* pszName;
    bool fFutex;
    int spinUs;
    // An empty non-blocking read of the line after each write, before the
    // completion (on the caller's path) or after it (as the dispatch
    // thread's next pass reads, while the caller prepares its next packet).
    enum class EmptyRead { None, BeforeCompleting, AfterCompleting };
    EmptyRead emptyRead = EmptyRead::None;
};

// A sequence number one side publishes and the other waits to change.
class SignalWord {
public:
    // Waits without spinning when the process has one processor.
    explicit SignalWord(const FloorPolicy& policy);
    uint32_t Load() const { return m_value.load(std::memory_order_acquire); }
    // Stores the value and wakes the other side if it is blocked.
    void Publish(uint32_t value);
    // Returns the value once it differs from old.
    uint32_t WaitChange(uint32_t old);

private:
    uint32_t Block(uint32_t old);

    FloorPolicy m_policy;
    std::atomic<uint32_t> m_value{0};
    std::atomic<uint32_t> m_sleepers{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

class FloorHandOff {
public:
    FloorHandOff(int fd, const FloorPolicy& policy);
    ~FloorHandOff();
    FloorHandOff(const FloorHandOff&) = delete;
    FloorHandOff& operator=(const FloorHandOff&) = delete;

    // Returns once the worker has written every byte; false if it could not.
    bool Write(const uint8_t* pb, size_t cb);
    // Returns once the worker has read exactly cb bytes into pb; false if
    // they did not come.
    bool Read(uint8_t* pb, size_t cb);

private:
    void Run();
    // One job: a write of pbWrite, or (pbWrite null) a read into pbRead.
    bool Post(const uint8_t* pbWrite, uint8_t* pbRead, size_t cb);
    bool ReadsNothing() const;

    const int m_fd;
    const FloorPolicy::EmptyRead m_emptyRead;
    ChunkReader m_reader;  // the worker's, reading as the serial driver reads
    SignalWord m_request;
    SignalWord m_done;
    uint32_t m_sequence = 0;  // the caller's
    // The posting: stored before m_request is published, read after.
    const uint8_t* m_pbWrite = nullptr;
    uint8_t* m_pbRead = nullptr;
    size_t m_cb = 0;
    bool m_fStop = false;
    bool m_fDone = false;  // stored before m_done is published
    std::atomic<bool> m_fStray{false};
    std::thread m_worker;
};

}  // namespace bench
