// Whether the stack's transport is open, and which stack threads are inside
// the driver's entry points. The stack's reader calls HCI_ReadPacket only
// while the gate is up; writers call HCI_WritePacket only while it is up
// (and, for packets that are not the stack's own bring-up, once the
// controller has been reset and configured: "ready").
//
// A close goes: BeginClose (no new calls; writers already inside leave,
// since a write ends within the driver's time-out), then HCI_CloseConnection
// (which releases the reader blocked in HCI_ReadPacket), then FinishClose
// (waits until the reader has left the driver). So the driver never sees a
// read or a write cross its close, and a reopen never finds a caller still
// on its way out of the previous connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qzv::host {

class TransportGate {
public:
    enum class State { kDown, kUp, kClosing };
    enum class Admission { kAdmitted, kTimedOut, kShutdown };

    // The reader: waits until the gate is up, then counts as inside until
    // LeaveRead. False once the gate is shut down.
    bool EnterRead();
    // True when the connection the read was made on is still up (a zero
    // read is then a failure, not a close).
    bool LeaveRead();
    // Parks the reader until the next open or the shutdown; false on
    // shutdown.
    bool WaitForNextOpen();

    // A writer: waits up to the time-out until the gate is up and, unless
    // bringUp, ready.
    Admission EnterWrite(bool bringUp, std::chrono::milliseconds timeout);
    void LeaveWrite();

    // Lifecycle; the stack calls these from one thread at a time.
    void Open();      // down -> up, not ready
    void SetReady();  // the controller is configured: every writer may go
    // up -> closing; waits up to the time-out for writers inside to leave.
    // False when some did not.
    bool BeginClose(std::chrono::milliseconds timeout);
    // closing -> down once the reader and writers have left; false when
    // they did not within the time-out (the gate goes down anyway).
    bool FinishClose(std::chrono::milliseconds timeout);
    // Ends every wait; Enter* fail from now on.
    void Shutdown();

    State GetState() const;
    bool Ready() const;
    uint64_t Opens() const;
    // Waits until ready (true) or the time-out or the shutdown.
    bool WaitUntilReady(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    State m_state = State::kDown;
    bool m_ready = false;
    bool m_shutdown = false;
    bool m_readerInside = false;
    uint64_t m_readerOpen = 0;  // the open the current read was made on
    unsigned m_writersInside = 0;
    uint64_t m_opens = 0;
};

}  // namespace qzv::host
