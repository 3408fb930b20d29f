// libqzvhci.so offers the stack and the device manager exactly the entry
// points of qzvhci.def: nothing of the driver's inside can be reached, or
// clash with a name of the program that loads it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "elf_symbols.h"

namespace exports_test {
namespace {

// The stack's eight and the device manager's ten.
const std::set<std::string> kEntryPoints = {
    "HCI_OpenConnection", "HCI_CloseConnection", "HCI_WritePacket", "HCI_ReadPacket",
    "HCI_ReadHciParameters", "HCI_SetCallback", "HCI_StartHardware", "HCI_StopHardware",
    "QZV_Init", "QZV_Deinit", "QZV_Open", "QZV_Close", "QZV_Read", "QZV_Write", "QZV_Seek",
    "QZV_PowerUp", "QZV_PowerDown", "QZV_IOControl"};

// The names after the EXPORTS line.
std::set<std::string> DefExports(const std::string& path)
{
    std::ifstream in(path);
    std::set<std::string> names;
    std::string line;
    bool exports = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word.front() == ';') {
            continue;
        }
        if (word == "EXPORTS") {
            exports = true;
        } else if (exports) {
            names.insert(word);
        }
    }
    return names;
}

TEST(ExportListTest, TheDefinitionFileNamesTheEntryPoints)
{
    EXPECT_EQ(DefExports(QZV_SOURCE_DIR "/qzvhci.def"), kEntryPoints);
}

TEST(ExportListTest, TheLibraryExportsExactlyTheListedNames)
{
    std::string error;
    const std::set<std::string> exported =
        DefinedDynamicSymbols(QZV_BUILD_DIR "/lib/libqzvhci.so", &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(exported, DefExports(QZV_SOURCE_DIR "/qzvhci.def"));
}

}  // namespace
}  // namespace exports_test
