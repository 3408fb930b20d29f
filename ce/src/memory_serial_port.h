// The in-memory serial port behind ce/host/memory_serial.h: the line (one
// per registered name, shared by every handle opened on it) and the port
// object each open creates.
//
// Threads: one mutex per line guards the queue, the written bytes and the
// settings and open flags of every port on it; one condition variable
// carries every wake-up (bytes fed, SetCommMask, purge, close), and each
// waiter looks again at what concerns it. The write handler is called
// outside the lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "ce/host/memory_serial.h"
#include "object.h"

namespace ce::detail::memserial {

// The bytes fed and not read yet. Once it has grown to the largest burst,
// feeding and reading allocate nothing: a fuzzer's leak check reruns every
// input whose run ends with more allocations than frees.
class RxQueue {
public:
    void Append(const uint8_t* pb, size_t cb)
    {
        // The bytes read are dropped once they make up half of what is kept.
        if (m_next != 0 && m_next >= m_bytes.size() / 2) {
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<ptrdiff_t>(m_next));
            m_next = 0;
        }
        m_bytes.insert(m_bytes.end(), pb, pb + cb);
    }
    // Up to cb bytes into pb, oldest first; how many.
    size_t Take(uint8_t* pb, size_t cb)
    {
        const size_t cbTaken = std::min(cb, Size());
        if (cbTaken != 0) {
            std::memcpy(pb, m_bytes.data() + m_next, cbTaken);
        }
        m_next += cbTaken;
        if (m_next == m_bytes.size()) {
            Clear();
        }
        return cbTaken;
    }
    size_t Size() const { return m_bytes.size() - m_next; }
    bool Empty() const { return Size() == 0; }
    void Clear()
    {
        m_bytes.clear();  // keeps its capacity
        m_next = 0;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_next = 0;  // the first byte not read yet
};

class Line final : public MemorySerialLine {
public:
    Line(std::string name, DCB dcb) : m_dcb(dcb), m_name(std::move(name)) {}

    void Feed(const uint8_t* pb, size_t cb) override;
    size_t Unread() const override;
    std::vector<uint8_t> TakeWritten() override;
    void OnWrite(std::function<void(const uint8_t* pb, size_t cb)> handler) override;
    int WaitsInProgress() const override;
    bool WaitsForInput() const override;
    int OpenHandles() const override;
    DCB State() const override;

    const std::string& Name() const { return m_name; }

    // For the ports: all of it under m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    RxQueue m_rx;
    std::vector<uint8_t> m_written;
    std::function<void(const uint8_t*, size_t)> m_onWrite;
    DCB m_dcb;
    int m_cOpen = 0;
    bool m_fExclusive = false;
    int m_cWaits = 0;
    // Blocked calls without a time-out that have not been woken since they
    // began to wait: a wake-up makes every waiter look again, so it
    // empties the count and starts a new round.
    int m_cInputWaits = 0;
    unsigned m_uWakeRound = 0;

    // Under m_mutex: every change a waiter may be waiting for.
    void NotifyLocked()
    {
        ++m_uWakeRound;
        m_cInputWaits = 0;
        m_changed.notify_all();
    }

private:
    const std::string m_name;
};

class Port final : public FileObject, public CommPort {
public:
    // Null with the last error set when the share mode conflicts.
    static std::shared_ptr<Port> Open(std::shared_ptr<Line> line, DWORD dwAccess,
                                      DWORD dwShareMode);
    ~Port() override;

    BOOL Read(void* pBuffer, DWORD cbToRead, DWORD* pcbRead) override;
    BOOL Write(const void* pBuffer, DWORD cbToWrite, DWORD* pcbWritten) override;
    BOOL IoControl(DWORD dwCode, void* pIn, DWORD cbIn, void* pOut, DWORD cbOut,
                   DWORD* pcbReturned) override;
    CommPort* AsCommPort() override { return this; }
    void OnHandleClosed() override;
    std::string Describe() const override { return m_line->Name(); }

    BOOL GetState(DCB* pDcb) override;
    BOOL SetState(const DCB* pDcb) override;
    BOOL GetTimeouts(COMMTIMEOUTS* pTimeouts) override;
    BOOL SetTimeouts(const COMMTIMEOUTS* pTimeouts) override;
    BOOL Purge(DWORD dwFlags) override;
    BOOL SetMask(DWORD dwMask) override;
    BOOL GetMask(DWORD* pdwMask) override;
    BOOL WaitEvent(DWORD* pdwEvtMask) override;

private:
    Port(std::shared_ptr<Line> line, DWORD dwAccess, DWORD dwShareMode)
        : m_line(std::move(line)), m_dwAccess(dwAccess), m_dwShareMode(dwShareMode)
    {
    }
    // Under the line's lock: true, with ERROR_INVALID_HANDLE, once closed.
    bool RefuseClosedLocked() const;
    void ReleaseLocked();
    BOOL ReadLocked(std::unique_lock<std::mutex>& lock, BYTE* pb, DWORD cb, DWORD* pcbRead);

    const std::shared_ptr<Line> m_line;
    const DWORD m_dwAccess;
    const DWORD m_dwShareMode;
    // The rest under m_line->m_mutex.
    bool m_fClaimed = false;
    bool m_fClosed = false;
    unsigned m_rxAborts = 0;
    COMMTIMEOUTS m_timeouts{};
    DWORD m_dwMask = 0;
    bool m_fWakePending = false;  // a SetCommMask not yet seen by a wait
    DWORD m_dwPowerState = 0;
    // One reader and one WaitCommEvent at a time, as on the pty port; held
    // across the call, taken before the line's lock.
    std::mutex m_readMutex;
    std::mutex m_waitMutex;
};

}  // namespace ce::detail::memserial
