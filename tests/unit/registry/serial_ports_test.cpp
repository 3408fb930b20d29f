// Built-in serial ports of the hive reach the serial driver's port map.
#include <string>

#include <gtest/gtest.h>

#include "ce/host/registry.h"
#include "ce/host/serial.h"

namespace {

// Checks how keys under Drivers\BuiltIn turn into entries of the serial port map. The helpers
// write the keys, ActivateSerialPorts reads them, and SerialPortPath shows what was mapped. The
// registry and the map outlive a test, so the fixture empties both before and after.
const HKEY HKLM = HKEY_LOCAL_MACHINE;

void Port(const std::u16string& key, const std::u16string& prefix, DWORD index,
          const std::u16string& dll)
{
    const std::u16string path = u"Drivers\\BuiltIn\\" + key;
    ASSERT_TRUE(ce::SetRegString(HKLM, path, u"Prefix", prefix));
    ASSERT_TRUE(ce::SetRegDword(HKLM, path, u"Index", index));
    ASSERT_TRUE(ce::SetRegString(HKLM, path, u"Dll", dll));
}

void HostPath(const std::u16string& key, const std::u16string& hostPath)
{
    ASSERT_TRUE(ce::SetRegString(HKLM, u"Drivers\\BuiltIn\\" + key, u"HostPath", hostPath));
}

class SerialPortsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::ClearRegistry();
        ce::ClearSerialPorts();
    }
    void TearDown() override
    {
        ce::ClearSerialPorts();
        ce::ClearRegistry();
    }
};

TEST_F(SerialPortsTest, PortsWithAHostPathAreMappedAndTheRestLeftAlone)
{
    Port(u"Serial2", u"COM", 2, u"serial.dll");
    HostPath(u"Serial2", u"/dev/pts/77");
    Port(u"Serial3", u"COM", 3, u"Serial.DLL");
    HostPath(u"Serial3", u"");  // set by the host at run time
    Port(u"Serial4", u"COM", 4, u"serial.dll");  // no HostPath at all
    Port(u"GPIO", u"GIO", 1, u"gpio.dll");
    HostPath(u"GPIO", u"/dev/not-a-port");
    Port(u"Bluetooth", u"QZV", 1, u"qzvhci.dll");

    // Preset so that the check below proves a successful call empties the string.
    std::string error = "untouched";
    EXPECT_TRUE(ce::ActivateSerialPorts(&error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(ce::SerialPortPath("COM2:"), "/dev/pts/77");
    EXPECT_EQ(ce::SerialPortPath("COM3:"), "");
    EXPECT_EQ(ce::SerialPortPath("COM4:"), "");
    // This key has a HostPath, but its Dll is not serial.dll, so it is passed over without an
    // error.
    EXPECT_EQ(ce::SerialPortPath("GIO1:"), "");
}

TEST_F(SerialPortsTest, BadKeysAreNamedAndDoNotStopTheOthers)
{
    Port(u"Serial1", u"COM", 1, u"serial.dll");
    HostPath(u"Serial1", u"/dev/ttyS1");
    // A port name has room for one digit, so index 12 cannot form one.
    Port(u"Wide", u"COM", 12, u"serial.dll");
    HostPath(u"Wide", u"/dev/ttyS12");
    Port(u"Other", u"BTU", 1, u"serial.dll");
    HostPath(u"Other", u"/dev/ttyS5");
    Port(u"Typed", u"COM", 6, u"serial.dll");
    // Prefix and Index are valid here; only the type of HostPath, a dword instead of a string, is
    // wrong.
    ASSERT_TRUE(ce::SetRegDword(HKLM, u"Drivers\\BuiltIn\\Typed", u"HostPath", 1));

    std::string error;
    EXPECT_FALSE(ce::ActivateSerialPorts(&error));
    // One string collects the complaints about all three keys, each with the key's path and the
    // value at fault.
    EXPECT_NE(error.find("Drivers\\BuiltIn\\Wide: \"Index\""), std::string::npos) << error;
    EXPECT_NE(error.find("Drivers\\BuiltIn\\Other: \"Prefix\""), std::string::npos) << error;
    EXPECT_NE(error.find("Drivers\\BuiltIn\\Typed: \"HostPath\""), std::string::npos) << error;
    EXPECT_EQ(ce::SerialPortPath("COM1:"), "/dev/ttyS1");
    EXPECT_EQ(ce::SerialPortPath("BTU1:"), "");
}

}  // namespace
