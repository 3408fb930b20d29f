// The stack's side offered to other host software as an H4 byte stream:
// a unix stream socket (one client at a time, mode 0600) or a
// pseudo-terminal. Packets from the peer go through the stack's Send (so
// through HCI_WritePacket); packets the stack delivers go to the peer.
// Nothing else is sent: the peer's HCI Reset brings the driver's
// configuration, whose Command Complete reaches the peer only after it.
//
// Towards the peer the endpoint keeps HCI command flow control as a
// controller does: a command goes on only while the credit allows it (one
// at the start; then Num_HCI_Command_Packets of the last Command Complete
// or Command Status the peer was given); further commands wait here, in
// order, so a host that ignores the credit still has each command answered
// once. ACL and SCO data are not held. A command whose answer never comes
// holds the rest only for a bound (as a host's command time-out would):
// then the next goes on, with a note.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/lib/h4_framer.h"
#include "host/lib/stack.h"
#include "sim/unique_fd.h"

namespace qzv::host {

class H4Endpoint {
public:
    // spec: "unix:PATH" or "pty". nullptr with the reason when it cannot
    // be set up (a live socket at PATH, a path that is not a socket).
    static std::unique_ptr<H4Endpoint> Open(const std::string& spec, Stack& stack,
                                            NoteSink notes, std::string* error);
    ~H4Endpoint();  // stops the thread; removes the socket
    H4Endpoint(const H4Endpoint&) = delete;
    H4Endpoint& operator=(const H4Endpoint&) = delete;

    // "unix:/run/user/1000/h4" or "pty:/dev/pts/7".
    std::string Where() const;
    // A packet for the peer, from the stack's reader. Queued; dropped when
    // no client is connected (unix) or the peer does not read.
    void Deliver(const Bytes& packet);
    // The driver has restarted the link (a recovery or a power switch):
    // the controller was reset beneath the peer, which hears of it as a
    // Hardware Error event, which hosts answer with an HCI Reset.
    void TransportRestarted();

private:
    H4Endpoint(Stack& stack, NoteSink notes) : m_stack(stack), m_notes(std::move(notes)) {}
    bool OpenUnix(const std::string& path, std::string* error);
    bool OpenPty(std::string* error);
    void Run();
    void Accept();
    bool ReadPeer();   // false: the peer is gone
    bool WritePeer();  // false: the peer is gone
    void DropPeer(const std::string& why);
    void Note(const std::string& text) const;
    // A command from the peer: sent now while the credit allows, else held.
    bool Admit(const Bytes& packet);
    bool ReleaseHeld();         // sends held commands the credit allows
    int HoldTimeoutMs();        // poll's time-out: -1 unless commands wait for credit
    bool SendToStack(const Bytes& packet);  // false: shutting down
    void ForgetCommands(const char* why);   // back to a credit of one

    Stack& m_stack;
    NoteSink m_notes;
    bool m_isPty = false;
    std::string m_path;
    sim::UniqueFd m_listen;     // unix: the listening socket
    sim::UniqueFd m_peer;       // unix: the client; pty: the master
    sim::UniqueFd m_slaveHold;  // pty: keeps the slave open between peers
    sim::UniqueFd m_wake;       // eventfd: output queued, or stop
    std::atomic<bool> m_stop{false};

    std::mutex m_mutex;  // guards the outbox and m_connected
    std::deque<uint8_t> m_outbox;
    bool m_connected = false;
    bool m_overflowShown = false;
    unsigned m_credit = 1;  // commands the peer may have sent on now
    std::chrono::steady_clock::time_point m_lastCredit;  // when the credit last came back or was taken

    std::deque<Bytes> m_held;  // under m_mutex: commands over the credit, in order

    H4Framer m_framer;  // the thread's own
    std::thread m_thread;
};

}  // namespace qzv::host
