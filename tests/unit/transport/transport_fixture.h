// Fixtures of the transport engine's tests: the controller's end of the
// line played by the test on a pseudo-terminal, a stand-in for the stack's
// device "BTD0:", and a connection opened and closed the way the driver's
// entry points do it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/host.h"
#include "ce/host/testing.h"
#include "support/wait_until.h"
#include "transport/handoff.h"

namespace transport_test {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Polls a condition that another thread makes true, for a bounded time.
using qzv::test::WaitUntil;

// The controller's end of a pseudo-terminal, driven by the test. The test
// keeps the slave end open too, to see what the driver's side has taken.
class FakeController {
public:
    FakeController();
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    // Writes all bytes to the line.
    void Send(const Bytes& bytes);
    // Sends, then waits until the driver's side has read every byte.
    void SendAndWaitTaken(const Bytes& bytes);
    // Exactly n bytes the driver wrote, or fewer when they do not come.
    Bytes Receive(size_t n, milliseconds limit = milliseconds(10000));
    // Bytes the driver wrote that the test has not read yet.
    size_t Unread() const;
    // Bytes the test sent that the driver's side has not read yet.
    size_t NotTaken() const;
    // Holds and releases the driver's output, as a peer's CTS would.
    void StallDriverOutput();
    void ResumeDriverOutput();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// "BTD0:": records the service commands with their input.
class StackDevice : public ce::StreamDriver {
public:
    struct Command {
        DWORD dwCode;
        Bytes input;
    };
    BOOL IoControl(DWORD dwOpenContext, DWORD dwCode, void* pIn, DWORD cbIn, void* pOut,
                   DWORD cbOut, DWORD* pcbReturned) override;
    std::vector<Command> Commands() const;
    size_t Count(DWORD dwCode) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Command> m_commands;
};

// Settings of a test connection.
struct LinkOptions {
    DWORD dwWriteTimeout = 5000;  // ExecuteRequest's time-out
    bool fStartThread = true;
};

// g_hci opened on "COM2:" the way HCI_OpenConnection opens it, and closed
// the way HCI_CloseConnection closes it.
class TransportLink {
public:
    TransportLink() = default;
    ~TransportLink() { Close(); }
    TransportLink(const TransportLink&) = delete;
    TransportLink& operator=(const TransportLink&) = delete;

    // Opens the port at the host path and starts the dispatch thread.
    bool Open(const std::string& hostPath, LinkOptions options = {});
    // The full close; true when the dispatch thread ended within its 5 s.
    bool Close();
    bool IsOpen() const { return m_fOpen; }
    // Tears down what the open created but the thread and hReadBufferEvent
    // (the test has taken both), without any step that would reach the
    // thread: a close that the thread sleeps through.
    void Abandon();
    // Waits (bounded) for a thread that ends itself.
    bool WaitThreadEnded(milliseconds limit = milliseconds(10000)) const;

private:
    bool m_fOpen = false;
};

// Resets the platform and g_hci, captures the debug output, turns fast
// sleep on and puts "BTD0:" in place (opened into g_hBtd).
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the link on the fake controller's line.
    void OpenLink(LinkOptions options = {});

    size_t Count(const std::string& text) const { return m_log->Count(text); }
    std::vector<std::string> Lines() const { return m_log->Lines(); }
    // Journal entries of one operation whose arguments contain the text.
    static size_t JournalCount(const std::string& op, const std::string& args = "");
    // Waits until every recovery started so far has ended.
    bool WaitRecoveriesEnded() const;
    // Recoveries started since SetUp.
    DWORD Recoveries() const;
    // A reader or the thread holds the posting in this phase.
    static DWORD ReadPhase() { return PostingPhase(SHARED_GET(g_hci.dwReadPosting)); }
    static DWORD RequestPhase() { return PostingPhase(SHARED_GET(g_hci.dwRequestPosting)); }
    static DWORD SleepState() { return SHARED_GET(g_hci.dwSleepState); }
    // Waits until the dispatch thread blocks for a reader's buffer.
    static bool WaitThreadWantsReader();

    FakeController m_controller;
    TransportLink m_link;
    std::shared_ptr<StackDevice> m_stack;
    std::unique_ptr<ce::DebugCapture> m_log;
    DWORD m_dwRecoverCountAtStart = 0;
};

// Packet builders (H4, type byte first).
Bytes MakeAcl(uint16_t wHandle, const Bytes& payload);
Bytes MakeSco(uint16_t wHandle, const Bytes& payload);
Bytes MakeEvent(uint8_t bCode, const Bytes& params);
Bytes Pattern(size_t n, uint8_t bSeed);
std::string Hex(const Bytes& bytes);

}  // namespace transport_test
