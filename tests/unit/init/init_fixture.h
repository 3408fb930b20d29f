// A connection set up the way HCI_OpenConnection sets it up (port, DCB,
// time-outs, critical sections, hand-off events, dispatch thread) with the
// controller simulator at the other end of a pseudo-terminal, and a file
// root whose Windows folder holds the test's scripts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/host.h"
#include "frame/hci_context.h"
#include "sim/controller.h"
#include "sim/pty_link.h"
#include "support/wait_until.h"

namespace qzv::init_test {

using Bytes = std::vector<uint8_t>;

using qzv::test::WaitUntil;

class InitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the connection; dwSleepState as the open leaves it unless given.
    void Open(DWORD dwSleepState = 3);
    void Close();

    // Writes <root>/Windows/<name>: from text through the assembler, or as
    // the bytes given.
    void WriteScript(const std::string& name, const std::string& text);
    void WriteScriptBytes(const std::string& name, const Bytes& bytes);

    // Commands the simulator received, whole (type byte first).
    std::vector<Bytes> Commands() const { return m_controller->Commands(); }
    size_t CountCommands(uint16_t opcode) const;
    // The port handle, read the way the dispatch thread's other users read it.
    static HANDLE Port() { return SHARED_GETP(g_hci.hUart); }
    // The flags word at offset 8 of the port's DCB.
    DWORD PortFlags() const;
    DCB PortState() const;
    std::vector<std::string> Sleeps() const;  // durations from the journal

    std::unique_ptr<sim::Controller> m_controller;
    std::unique_ptr<sim::PtyLink> m_link;
    std::unique_ptr<ce::DebugCapture> m_log;
    std::string m_root;

private:
    static void ClearContext();
    bool m_open = false;
    std::u16string m_name = u"COM2:";
    std::u16string m_pattern = u"qzv48_%d.%d.%d.bts";

protected:
    void SetPattern(const std::u16string& pattern);
};

}  // namespace qzv::init_test
