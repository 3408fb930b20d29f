/*
 * Runs a caller and one worker thread that pass single jobs back and forth through two sequence
 * words. Post stores the job's pointers and size, publishes a new number in m_request and waits
 * until m_done shows the same number; Run wakes on the change, does the I/O and publishes that
 * number back. The job fields are plain memory, so they rest on that order of store and publish,
 * and on one caller at a time.
 */
#include "floor_handoff.h"

#include <sched.h>

#include <chrono>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pty_peer.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

uint32_t* FutexAddress(std::atomic<uint32_t>& word)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one plain word");
    return reinterpret_cast<uint32_t*>(&word);
}

// With one processor a spin only keeps the other side off the core.
bool Alone()
{
    // Counts the processors this thread may run on, not those installed, so a process pinned to
    // one core counts as alone.
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

}  // namespace

SignalWord::SignalWord(const FloorPolicy& policy) : m_policy(policy)
{
    if (Alone()) {
        m_policy.spinUs = 0;
    }
}

void SignalWord::Publish(uint32_t value)
{
    if (m_policy.fFutex) {
        // Store, then look for a sleeper; the sleeper counts itself, then
        // looks at the word: one of the two sees the other.
        m_value.store(value, std::memory_order_seq_cst);
        if (m_sleepers.load(std::memory_order_seq_cst) != 0) {
            ::syscall(SYS_futex, FutexAddress(m_value), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
        return;
    }
    {
        // Storing under the mutex keeps the change from falling between a waiter's check of the
        // word and its sleep, where the notify would be lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value.store(value, std::memory_order_release);
    }
    m_wake.notify_one();
}

uint32_t SignalWord::WaitChange(uint32_t old)
{
    uint32_t value = Load();
    if (value != old || m_policy.spinUs <= 0) {
        return value != old ? value : Block(old);
    }
    const auto deadline = Clock::now() + std::chrono::microseconds(m_policy.spinUs);
    do {
        // Looks at the word 16 times for each reading of the clock.
        for (int i = 0; i < 16; i++) {
            CpuRelax();
            value = Load();
            if (value != old) {
                return value;
            }
        }
    } while (Clock::now() < deadline);
    return Block(old);
}

uint32_t SignalWord::Block(uint32_t old)
{
    if (!m_policy.fFutex) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_value.load(std::memory_order_acquire) != old; });
        return Load();
    }
    for (;;) {
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        // The kernel compares the word with old again before it sleeps, so a value published after
        // this check makes the call return at once.
        if (m_value.load(std::memory_order_seq_cst) == old) {
            ::syscall(SYS_futex, FutexAddress(m_value), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
        }
        m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
        const uint32_t value = Load();
        if (value != old) {
            return value;
        }
    }
}

// m_worker is declared last, so all that Run uses is built before the thread starts.
FloorHandOff::FloorHandOff(int fd, const FloorPolicy& policy)
    : m_fd(fd),
      m_emptyRead(policy.emptyRead),
      m_reader(fd),
      m_request(policy),
      m_done(policy),
      m_worker([this] { Run(); })
{
}

FloorHandOff::~FloorHandOff()
{
    m_fStop = true;
    m_request.Publish(++m_sequence);
    m_worker.join();
}

bool FloorHandOff::Write(const uint8_t* pb, size_t cb)
{
    return Post(pb, nullptr, cb);
}

bool FloorHandOff::Read(uint8_t* pb, size_t cb)
{
    return Post(nullptr, pb, cb);
}

bool FloorHandOff::Post(const uint8_t* pbWrite, uint8_t* pbRead, size_t cb)
{
    m_pbWrite = pbWrite;
    m_pbRead = pbRead;
    m_cb = cb;
    const uint32_t sequence = ++m_sequence;
    m_request.Publish(sequence);
    uint32_t done = m_done.Load();
    // The first job has sequence 1 while m_done still holds 0, so the caller waits until the
    // worker publishes 1.
    while (done != sequence) {
        done = m_done.WaitChange(done);
    }
    return m_fDone && !m_fStray.load();
}

// Nothing comes the other way here: a byte read is a fault of the rig.
bool FloorHandOff::ReadsNothing() const
{
    uint8_t b;
    return ::read(m_fd, &b, 1) <= 0;
}

void FloorHandOff::Run()
{
    uint32_t seen = 0;
    for (;;) {
        seen = m_request.WaitChange(seen);
        if (m_fStop) {
            return;
        }
        if (m_pbWrite == nullptr) {
            m_fDone = m_reader.Read(m_pbRead, m_cb);
            m_done.Publish(seen);
            continue;
        }
        m_fDone = WriteAll(m_fd, m_pbWrite, m_cb) &&
                  (m_emptyRead != FloorPolicy::EmptyRead::BeforeCompleting || ReadsNothing());
        // From here the caller may post its next job, so the worker must not touch the posted
        // fields again.
        m_done.Publish(seen);
        if (m_emptyRead == FloorPolicy::EmptyRead::AfterCompleting && !ReadsNothing()) {
            m_fStray.store(true);  // seen by a later packet's caller
        }
    }
}

}  // namespace bench
