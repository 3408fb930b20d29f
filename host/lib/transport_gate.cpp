// The transport gate.
#include "host/lib/transport_gate.h"

namespace qzv::host {

// Keeps one reader and a count of writers out of the driver while the transport is not open. All
// state sits behind one mutex, and changes that can end a wait wake the one condition variable,
// where each waiter tests its own condition again. Each admitted Enter call must be paired with
// its Leave call, because BeginClose and FinishClose wait for those marks to clear. The open
// counter tells one connection from the next, which the state alone cannot do.
bool TransportGate::EnterRead()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_shutdown || m_state == State::kUp; });
    if (m_shutdown) {
        return false;
    }
    m_readerInside = true;
    m_readerOpen = m_opens;
    return true;
}

bool TransportGate::LeaveRead()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readerInside = false;
    m_changed.notify_all();
    // Comparing the counts catches a close and reopen during the read: entered at open 3 and left
    // at open 4, it returns false although the gate is up again.
    return m_state == State::kUp && m_readerOpen == m_opens;
}

bool TransportGate::WaitForNextOpen()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only an open after this point ends the wait; one already counted does not.
    const uint64_t opens = m_opens;
    m_changed.wait(lock, [&] { return m_shutdown || m_opens != opens; });
    return !m_shutdown;
}

TransportGate::Admission TransportGate::EnterWrite(bool bringUp, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    bool open = m_changed.wait_for(lock, timeout, [&] {
        return m_shutdown || (m_state == State::kUp && (bringUp || m_ready));
    });
    // Shutdown is tested first, since it also makes the wait succeed.
    if (m_shutdown) {
        return Admission::kShutdown;
    }
    if (!open) {
        return Admission::kTimedOut;
    }
    ++m_writersInside;
    return Admission::kAdmitted;
}

void TransportGate::LeaveWrite()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_writersInside;
    m_changed.notify_all();
}

void TransportGate::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::kUp;
    m_ready = false;
    ++m_opens;
    m_changed.notify_all();
}

void TransportGate::SetReady()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A close may have begun while the controller was being configured; the gate must then stay
    // not ready.
    if (m_state == State::kUp) {
        m_ready = true;
        m_changed.notify_all();
    }
}

bool TransportGate::BeginClose(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_state = State::kClosing;
    m_ready = false;
    m_changed.notify_all();
    return m_changed.wait_for(lock, timeout, [this] { return m_writersInside == 0; });
}

bool TransportGate::FinishClose(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    bool left = m_changed.wait_for(lock, timeout,
                                   [this] { return !m_readerInside && m_writersInside == 0; });
    // Down is set even after a time-out, so the result is the caller's only sign that someone is
    // still inside.
    m_state = State::kDown;
    m_changed.notify_all();
    return left;
}

void TransportGate::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shutdown = true;
    m_changed.notify_all();
}

TransportGate::State TransportGate::GetState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool TransportGate::Ready() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready;
}

uint64_t TransportGate::Opens() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opens;
}

bool TransportGate::WaitUntilReady(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [this] { return m_shutdown || m_ready; });
    return m_ready && !m_shutdown;
}

}  // namespace qzv::host
