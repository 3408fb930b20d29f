// QZV_IOControl: the power requests, test mode and the address text, with
// their checks of the caller's buffers; and the entry points that do
// nothing.
#include <optional>

#include "device_fixture.h"

namespace device_test {
namespace {

using LineList = std::vector<std::string>;

// An unlikely value put in both places beforehand, so a row can tell "left alone" from "set to 0".
// Rows that pass no size pointer expect it in the size as well, since nothing can then write
// there.
constexpr DWORD kUntouched = 0x5EED5EEDu;  // last error and size before the call
// The one row using it expects error 50, with the output buffer and the size left as they were.
constexpr DWORD kUnknownCode = 0x00321010u;

// The driver's state the request meets.
enum class Scene {
    // The driver is left as the fixture set it up, without a connection.
    kClosed,
    kOpen,
    kOpenInTestMode,
    kAddressKnown,  // open, after the controller answered Read_BD_ADDR
};

// One request: the state it meets, its arguments, and everything it may change. Each row states
// all the results, so an unwanted side effect fails the row as surely as a wrong answer.
struct ControlCase {
    const char* name;
    Scene scene;
    DWORD dwPowerState;
    DWORD dwCode;
    // A missing buffer is passed as a null pointer with size 0.
    std::optional<Bytes> in;   // nullopt: no input buffer
    std::optional<Bytes> out;  // nullopt: no output buffer
    bool sizePointer;
    // after
    BOOL result;
    DWORD dwLastError;
    // With nullopt the buffer is still compared, against its own input: a refused request for 47
    // bytes must leave all 47 filler bytes in place.
    std::optional<Bytes> outAfter;  // nullopt: as it was passed
    DWORD cbOutAfter;
    LineList lines;
    DWORD dwTestModeAfter;
    // Differs from the scene's own state in one row only, where test mode is switched off while on
    // and open.
    DWORD dwOpenedAfter;
    // Differs from dwPowerState only in the SetOff row, which goes from D0 to D4.
    DWORD dwPowerStateAfter;
};

class StreamControlTest : public DeviceTest, public ::testing::WithParamInterface<ControlCase> {
protected:
    // Brings the driver into the row's scene. The assertions here return from Arrange alone, so
    // the test body has to ask HasFatalFailure before it goes on.
    void Arrange(Scene scene)
    {
        if (scene == Scene::kClosed) {
            return;
        }
        Open();
        if (scene == Scene::kOpenInTestMode) {
            // Set directly rather than by a request, so the row's own request is the only one that
            // runs and logs.
            SHARED_SET(g_bTestMode, 1);
        }
        if (scene == Scene::kAddressKnown) {
            // The opcode 0x1009 goes low byte first, followed by a parameter length of 0.
            ASSERT_EQ(WriteCommand({0x09, 0x10, 0x00}), 1);  // Read_BD_ADDR
            hci_test::StackBuffer reply(260);
            DWORD dwType = 0;
            // The reply is read here so that the address text is in place before the request asks
            // for it.
            ASSERT_EQ(Read(reply, &dwType), 1);
            // Stops a row whose address never arrived, which would otherwise look like a wrong
            // answer from the request.
            ASSERT_NE(g_szBdAddr[0], 0);
        }
    }
};

// 1 + 47 = 48 bytes, the size the successful row passes. The zeros are compared too, so the
// request has to overwrite all of the 0xA5 filler, not just the first byte.
const Bytes kCapabilities = Concat({0x17}, Bytes(47, 0));

TEST_P(StreamControlTest, AnswersAsTheTableSays)
{
    const ControlCase& c = GetParam();
    Arrange(c.scene);
    if (HasFatalFailure()) {
        return;
    }
    // Written after Arrange so that the row's state is what the request meets, whatever opening
    // the connection did. Storing it directly also avoids a real power change and its log lines.
    SHARED_SET(g_hci.dwPowerState, c.dwPowerState);
    // The row is const and the request takes writable pointers, so it works on copies; the row's
    // own out stays intact as the reference for the comparison below.
    std::optional<Bytes> in = c.in;
    std::optional<Bytes> out = c.out;
    DWORD cbOut = kUntouched;
    // Drops the lines logged while arranging, leaving only the request's own.
    m_log->Clear();
    // The last step before the call, so that no other call can replace the marker.
    SetLastError(kUntouched);

    const BOOL result = QZV_IOControl(
        1, c.dwCode, in ? in->data() : nullptr, in ? static_cast<DWORD>(in->size()) : 0,
        out ? out->data() : nullptr, out ? static_cast<DWORD>(out->size()) : 0,
        c.sizePointer ? &cbOut : nullptr);
    // Taken before the checks, because any call they make could change the thread's last error.
    const DWORD dwLastError = GetLastError();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dwLastError, c.dwLastError);
    if (out) {
        // Compares the whole buffer, including what lies beyond the answer: before the reply the
        // address is just a two-byte terminator, and the other 34 bytes must still be filler.
        EXPECT_EQ(*out, c.outAfter ? *c.outAfter : *c.out);
    }
    // Checked for failures too, as they differ: a power get into two bytes still sets the size to
    // 4, while a refused capabilities request leaves the marker.
    EXPECT_EQ(cbOut, c.cbOutAfter);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(SHARED_GET(g_bTestMode), c.dwTestModeAfter);
    EXPECT_EQ(SHARED_GET(g_hci.opened), c.dwOpenedAfter);
    EXPECT_EQ(SHARED_GET(g_hci.dwPowerState), c.dwPowerStateAfter);
    // Also holds for rows that never opened a connection, where the handle has to be null from the
    // start.
    if (c.dwOpenedAfter == 0) {
        EXPECT_EQ(SHARED_GETP(g_hci.hUart), nullptr);  // a full teardown, not a skipped one
    }
}

// The line shows the mode and the connection as they were before the request took effect:
// switching on while closed logs bEnable=1 with g_bTestMode=0, though the mode is 1 afterwards.
std::string TestModeLine(DWORD dwEnable, DWORD dwTestMode, DWORD dwOpened)
{
    return "QZV_IOControl:: bEnable=" + std::to_string(dwEnable) +
           ", g_bTestMode=" + std::to_string(dwTestMode) +
           ", g_hci.opened=" + std::to_string(dwOpened) + " \r\n";
}
// This and the next two lines are expected in this order, and only when the mode goes from on to
// off with a connection open; the other test mode rows log the first line alone.
const std::string kCallingClose = "QZV_IOControl:: Calling HCI_CloseConnection \r\n";
const std::string kCloseIn = " +++ HCI_CloseConnection +++\r\n";
const std::string kCloseOut = " --- HCI_CloseConnection ---\r\n";
// 17 characters make 34 bytes, and the terminator adds 2. The rows with 36 and 34 bytes of room
// sit on either side of that limit.
const Bytes kAddress = WideText(u"00:1A:7D:DA:71:13");  // the simulator's, 36 bytes

// name, scene, power state, code, in, out, size pointer; result, last
// error, out after, size after, lines, test mode, opened, power state.
INSTANTIATE_TEST_SUITE_P(
    Requests, StreamControlTest,
    ::testing::Values(
        ControlCase{"CapabilitiesIn48Bytes", Scene::kClosed, D0, IOCTL_POWER_CAPABILITIES,
                    std::nullopt, Filler(48), true, TRUE, 0, kCapabilities, 48, {}, 0, 0, D0},
        ControlCase{"CapabilitiesIn47Bytes", Scene::kClosed, D0, IOCTL_POWER_CAPABILITIES,
                    std::nullopt, Filler(47), true, FALSE, 87, std::nullopt, kUntouched, {}, 0,
                    0, D0},
        ControlCase{"CapabilitiesWithoutSizePointer", Scene::kClosed, D0,
                    IOCTL_POWER_CAPABILITIES, std::nullopt, Filler(48), false, FALSE, 87,
                    std::nullopt, kUntouched, {}, 0, 0, D0},
        ControlCase{"CapabilitiesWithoutBuffer", Scene::kClosed, D0, IOCTL_POWER_CAPABILITIES,
                    std::nullopt, std::nullopt, true, FALSE, 87, std::nullopt, kUntouched, {},
                    0, 0, D0},
        ControlCase{"GetInFourBytes", Scene::kClosed, D4, IOCTL_POWER_GET, std::nullopt,
                    Filler(4), true, TRUE, 0, Word(4), 4, {}, 0, 0, D4},
        ControlCase{"GetWithoutSizePointer", Scene::kClosed, D0, IOCTL_POWER_GET, std::nullopt,
                    Filler(4), false, TRUE, 0, Word(0), kUntouched, {}, 0, 0, D0},
        // The size is set before the buffer is looked at.
        ControlCase{"GetInTwoBytes", Scene::kClosed, D0, IOCTL_POWER_GET, std::nullopt,
                    Filler(2), true, FALSE, 87, std::nullopt, 4, {}, 0, 0, D0},
        ControlCase{"SetOff", Scene::kClosed, D0, IOCTL_POWER_SET, std::nullopt, Word(4), true,
                    TRUE, 0, std::nullopt, 4,
                    {" +++ HCI_SetPower (D0->D4) +++\r\n", " --- HCI_SetPower ---\r\n"}, 0, 0,
                    D4},
        ControlCase{"SetInTwoBytes", Scene::kClosed, D0, IOCTL_POWER_SET, std::nullopt,
                    Bytes{4, 0}, true, FALSE, 87, std::nullopt, 4, {}, 0, 0, D0},
        ControlCase{"QueryD4", Scene::kClosed, D0, IOCTL_POWER_QUERY, std::nullopt, Word(4),
                    true, TRUE, 0, std::nullopt, 4, {}, 0, 0, D0},
        ControlCase{"QueryD5", Scene::kClosed, D0, IOCTL_POWER_QUERY, std::nullopt, Word(5),
                    true, FALSE, 87, std::nullopt, kUntouched, {}, 0, 0, D0},
        ControlCase{"QueryAllOnes", Scene::kClosed, D0, IOCTL_POWER_QUERY, std::nullopt,
                    Word(0xFFFFFFFFu), true, FALSE, 87, std::nullopt, kUntouched, {}, 0, 0, D0},
        ControlCase{"QueryInEightBytes", Scene::kClosed, D0, IOCTL_POWER_QUERY, std::nullopt,
                    Concat(Word(0), Word(0)), true, FALSE, 87, std::nullopt, kUntouched, {}, 0,
                    0, D0},
        ControlCase{"QueryWithoutSizePointer", Scene::kClosed, D0, IOCTL_POWER_QUERY,
                    std::nullopt, Word(0), false, FALSE, 87, std::nullopt, kUntouched, {}, 0, 0,
                    D0},
        ControlCase{"UnknownCode", Scene::kClosed, D0, kUnknownCode, Word(1), Filler(64), true,
                    FALSE, 50, std::nullopt, kUntouched, {}, 0, 0, D0},
        // Test mode leaves the last error alone when it succeeds.
        ControlCase{"TestModeOnWhileClosed", Scene::kClosed, D0, IOCTL_QZV_TEST_MODE, Word(1),
                    std::nullopt, false, TRUE, kUntouched, std::nullopt, kUntouched,
                    {TestModeLine(1, 0, 0)}, 1, 0, D0},
        // Any nonzero flag is kept as it came.
        ControlCase{"TestModeOnWithTwoWhileOpen", Scene::kOpen, D0, IOCTL_QZV_TEST_MODE, Word(2),
                    std::nullopt, false, TRUE, kUntouched, std::nullopt, kUntouched,
                    {TestModeLine(2, 0, 1)}, 2, 1, D0},
        // Off while on and open: the skipped close, done in full.
        ControlCase{"TestModeOffWhileOnAndOpen", Scene::kOpenInTestMode, D0, IOCTL_QZV_TEST_MODE,
                    Word(0), std::nullopt, false, TRUE, kUntouched, std::nullopt, kUntouched,
                    {TestModeLine(0, 1, 1), kCallingClose, kCloseIn, kCloseOut}, 0, 0, D0},
        ControlCase{"TestModeOffWhileOff", Scene::kOpen, D0, IOCTL_QZV_TEST_MODE, Word(0),
                    std::nullopt, false, TRUE, kUntouched, std::nullopt, kUntouched,
                    {TestModeLine(0, 0, 1)}, 0, 1, D0},
        ControlCase{"TestModeWithoutInput", Scene::kClosed, D0, IOCTL_QZV_TEST_MODE,
                    std::nullopt, std::nullopt, false, FALSE, 87, std::nullopt, kUntouched, {},
                    0, 0, D0},
        // The flag is a 32-bit word: three bytes cannot hold it.
        ControlCase{"TestModeWithShortInput", Scene::kClosed, D0, IOCTL_QZV_TEST_MODE,
                    Bytes{1, 0, 0}, std::nullopt, false, FALSE, 87, std::nullopt, kUntouched, {},
                    0, 0, D0},
        ControlCase{"AddressBeforeTheReply", Scene::kOpen, D0, IOCTL_QZV_BD_ADDR, std::nullopt,
                    Filler(36), true, TRUE, 0, Concat(Bytes{0, 0}, Filler(34)), kUntouched, {},
                    0, 1, D0},
        ControlCase{"EmptyAddressInOneByte", Scene::kOpen, D0, IOCTL_QZV_BD_ADDR, std::nullopt,
                    Filler(1), true, FALSE, 87, std::nullopt, kUntouched, {}, 0, 1, D0},
        ControlCase{"AddressAfterTheReply", Scene::kAddressKnown, D0, IOCTL_QZV_BD_ADDR,
                    std::nullopt, Filler(36), true, TRUE, 0, kAddress, kUntouched, {}, 0, 1, D0},
        // Room for the text but not for its terminator.
        ControlCase{"AddressInThirtyFourBytes", Scene::kAddressKnown, D0, IOCTL_QZV_BD_ADDR,
                    std::nullopt, Filler(34), true, FALSE, 87, std::nullopt, kUntouched, {}, 0,
                    1, D0},
        ControlCase{"AddressWithoutBuffer", Scene::kAddressKnown, D0, IOCTL_QZV_BD_ADDR,
                    std::nullopt, std::nullopt, true, FALSE, 87, std::nullopt, kUntouched, {},
                    0, 1, D0}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs without the fixture, so these entries must answer with no driver state prepared.
TEST(StreamEntryTest, EntriesWithoutWorkAnswerAsTheDeviceManagerExpects)
{
    BYTE buffer[8] = {};
    // The nonzero results of init and open are the contexts the device manager hands back; the
    // calls below, like the control requests above, pass 1 for them.
    EXPECT_EQ(QZV_Init(TEXT("Drivers\\Active\\12"), nullptr), 1u);
    EXPECT_EQ(QZV_Open(1, GENERIC_READ | GENERIC_WRITE, 0), 1u);
    // All ones is -1 in a DWORD, the failure answer of a stream read. It comes back for a usable
    // buffer and for a null one of size 0 alike.
    EXPECT_EQ(QZV_Read(1, buffer, sizeof buffer), 0xFFFFFFFFu);
    EXPECT_EQ(QZV_Read(0, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(QZV_Seek(1, 0, 0), 0xFFFFFFFFu);
    // A negative offset with another origin gets the same refusal, so the arguments make no
    // difference here.
    EXPECT_EQ(QZV_Seek(1, -5, 2), 0xFFFFFFFFu);
    EXPECT_EQ(QZV_Close(1), TRUE);
    EXPECT_EQ(QZV_Deinit(1), TRUE);
}

}  // namespace
}  // namespace device_test
