// The stack's side of the transport for the entry-point tests: a platform
// with the transport's registry key and the device identity, "COM2:" on a
// pseudo-terminal with the controller simulator behind it (its reset input
// wired to the GPIO line), a stand-in for the stack's device "BTD0:" and
// its hardware-change event, and the battery-low event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ce/host.h"
#include "ce/host/gpio_line.h"
#include "ce/host/testing.h"
#include "hci/hci_transport.h"
#include "sim/controller.h"
#include "sim/pty_link.h"
#include "support/wait_until.h"
#include "transport/transport.h"

namespace hci_test {

using Bytes = std::vector<uint8_t>;

using qzv::test::WaitUntil;

// "BTD0:": records the service commands; a test may give them an effect
// (the stack closing and reopening the transport).
class StackDevice : public ce::StreamDriver {
public:
    BOOL IoControl(DWORD dwOpenContext, DWORD dwCode, void* pIn, DWORD cbIn, void* pOut,
                   DWORD cbOut, DWORD* pcbReturned) override;
    void OnCommand(std::function<void(DWORD)> action);
    // A command this says to refuse fails (ERROR_NOT_SUPPORTED) and
    // has no effect, as a stack refuses a stop while stopped.
    void RefuseWhen(std::function<bool(DWORD)> refuses);
    std::vector<DWORD> Commands() const;
    // Commands whose effect has run to its end.
    std::vector<DWORD> Completed() const;

private:
    mutable std::mutex m_mutex;
    std::vector<DWORD> m_commands;
    std::vector<DWORD> m_completed;
    std::function<void(DWORD)> m_action;
    std::function<bool(DWORD)> m_refuses;
};

// A packet buffer the way the stack lends one.
struct StackBuffer {
    explicit StackBuffer(size_t cbSize, uint8_t fill = 0xA5);
    // A buffer holding the packet at iStart = room.
    static StackBuffer Holding(const Bytes& packet, LONG room = 1);
    Bytes Window() const;

    Bytes bytes;
    PACKET_BUFFER desc{};
};

class HciTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens and expects success.
    void Open();
    // Closes outside test mode if anything is open.
    void CloseAll();

    std::vector<std::string> Lines() const { return m_log->Lines(); }
    size_t Count(const std::string& text) const { return m_log->Count(text); }
    // Lines logged from the first that contains `from` on.
    std::vector<std::string> LinesFrom(const std::string& from) const;
    // Journal entries of one operation whose arguments contain the text.
    static size_t JournalCount(const std::string& op, const std::string& args = "");
    // Journal entries of one operation with exactly these arguments.
    static size_t JournalExact(const std::string& op, const std::string& args);

    void SetModel(const std::string& model, DWORD dwRevision);
    void SetTransportValue(const std::u16string& name, DWORD value);
    // A platform named event for the driver's scan event, as a first open
    // would leave it.
    void CreateScanEvent();
    HANDLE ScanEvent() const { return static_cast<HANDLE>(SHARED_GETP(g_hScanEvent)); }
    // Handles the dispatch thread reads while the test looks at them.
    static HANDLE UartHandle() { return static_cast<HANDLE>(SHARED_GETP(g_hci.hUart)); }
    static HANDLE ThreadHandle() { return static_cast<HANDLE>(SHARED_GETP(g_hci.hDispatchThread)); }

    // Reads one packet on this thread; the packet must be on its way.
    int Read(StackBuffer& buffer, DWORD* pdwType);
    // Writes a command through HCI_WritePacket.
    int WriteCommand(const Bytes& command);

    std::unique_ptr<sim::Controller> m_controller;
    std::unique_ptr<sim::PtyLink> m_link;
    std::unique_ptr<ce::GpioLineSubscription> m_resetWire;
    std::shared_ptr<StackDevice> m_stack;
    std::unique_ptr<ce::DebugCapture> m_log;
    HANDLE m_hHardwareChange = nullptr;
    std::string m_root;
};

// A USAGE_TIME_RECORD's seconds from the event log, one per record written.
std::vector<DWORD> UsageRecordSeconds();

}  // namespace hci_test
