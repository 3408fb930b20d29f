// The stream device's side of the driver: the stack-side fixture with the
// power bookkeeping of a fresh load, a recording stack callback and the
// stack's device "BTD0:" opened as the first connection would leave it.
#pragma once

#include <string>
#include <vector>

#include "device/qzv_stream.h"
#include "unit/hci/hci_fixture.h"

namespace device_test {

using hci_test::Bytes;

// The 32-bit word as a caller lays it into a buffer.
Bytes Word(DWORD dw);
// n bytes of a filler no request writes.
Bytes Filler(size_t n);
Bytes Concat(Bytes a, const Bytes& b);
// The text with its terminator as the address request copies it out.
Bytes WideText(const std::u16string& text);

class DeviceTest : public hci_test::HciTest {
public:
    // The stack's side in order: "callback <code>", "stop", "start"; the
    // callback and the stand-in for "BTD0:" note into it from any thread.
    static std::vector<std::string> Trace();
    static void ClearTrace();
    static void Note(const std::string& what);

protected:
    void SetUp() override;
    void TearDown() override;

    // "BTD0:" and its hardware-change event as HCI_OpenConnection opens
    // them; without the event, as when opening it failed.
    void OpenStackDevice(bool withHardwareChange = true);
    // The stack's callback, noting into Trace().
    static void RegisterCallback();
};

}  // namespace device_test
