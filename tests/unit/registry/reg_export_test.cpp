// Exported .reg text reads back to the same keys and values, including
// data that has no readable form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/host/registry.h"
#include "registry_test_util.h"

namespace {

using qzv::test::Bytes;

// Fills the registry hive, exports it to text, wipes the hive, loads the text back and compares
// the two states. Collect flattens the hive into an ordered list of Snapshot entries before the
// export and again after the reload, so a lost value, a changed type, an altered byte or a new
// order shows as a difference. The hive is shared state, so each test clears it first.
const HKEY HKLM = HKEY_LOCAL_MACHINE;

struct Snapshot {
    std::u16string key;
    std::u16string name;
    ce::RegValue value;
    bool operator==(const Snapshot& o) const
    {
        return key == o.key && name == o.name && value.type == o.value.type &&
               value.data == o.value.data;
    }
};

// Walks the tree depth first. A key without values adds a marker entry, since it would otherwise
// leave no trace and its loss in the export would go unseen.
void Collect(const std::u16string& key, std::vector<Snapshot>* pOut)
{
    for (const auto& name : ce::EnumValueNames(HKLM, key)) {
        pOut->push_back({key, name, *ce::GetRegValue(HKLM, key, name)});
    }
    for (const auto& child : ce::EnumSubKeys(HKLM, key)) {
        // The root has an empty path, and joining it with a backslash would give child paths a
        // leading one.
        Collect(key.empty() ? child : key + u"\\" + child, pOut);
    }
    if (ce::EnumValueNames(HKLM, key).empty()) {
        pOut->push_back({key, u"<empty key>", {}});
    }
}

TEST(RegExport, ReadsBackToTheSameHive)
{
    ce::ClearRegistry();
    std::string error;
    ASSERT_TRUE(ce::LoadRegText("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial2]\n"
                                "\"Prefix\"=\"COM\"\n\"Index\"=dword:00000002\n"
                                "@=\"default\"\n\"Quote\\\"s\"=\"a\\\\b\\\"c;d \xC3\xA9\"\n"
                                "\"List\"=multi_sz:\"a\",\"\",\"b\"\n"
                                "[HKEY_LOCAL_MACHINE\\Empty\\Key]\n",
                                "in.reg", &error))
        << error;
    std::vector<BYTE> big(100);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<BYTE>(i * 7);
    }
    // Mostly data that the quoted, dword and multi_sz forms cannot carry exactly, such as a REG_SZ
    // of three bytes or a REG_DWORD of two.
    const struct {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } kOdd[] = {
        {u"Unterminated", REG_SZ, Bytes(u"COM7:", false)},
        {u"OddSize", REG_SZ, {0x41, 0x00, 0x42}},
        {u"EmbeddedNul", REG_SZ, Bytes(std::u16string(u"a\0b", 3), true)},
        {u"LineBreak", REG_SZ, Bytes(u"a\nb", true)},
        {u"LoneSurrogate", REG_SZ, Bytes(u"\xD800", true)},
        {u"ShortDword", REG_DWORD, {1, 2}},
        {u"MultiWithoutEnd", REG_MULTI_SZ, Bytes(u"ab", false)},
        {u"Binary", REG_BINARY, big},
        {u"Empty", REG_BINARY, {}},
        {u"Qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Expand", REG_EXPAND_SZ, Bytes(u"%x%", true)},
    };
    for (const auto& v : kOdd) {
        ASSERT_TRUE(ce::SetRegValue(HKLM, u"Odd", v.name, v.type, v.data));
    }
    std::vector<Snapshot> before;
    Collect(u"", &before);

    std::string text = ce::ExportRegText(HKLM, u"");
    // Without this the old values would still be there, and the comparison would pass even if the
    // export had dropped them.
    ce::ClearRegistry();
    ASSERT_TRUE(ce::LoadRegText(text, "export.reg", &error)) << error << "\n" << text;
    std::vector<Snapshot> after;
    Collect(u"", &after);
    EXPECT_TRUE(before == after) << text;
    // Readable where the bytes allow it.
    EXPECT_NE(text.find("\"Index\"=dword:00000002"), std::string::npos) << text;
    EXPECT_NE(text.find("\"List\"=multi_sz:\"a\",\"\",\"b\""), std::string::npos) << text;
    ce::ClearRegistry();
}

TEST(RegExport, MissingKeyGivesOnlyTheHeader)
{
    ce::ClearRegistry();
    EXPECT_EQ(ce::ExportRegText(HKLM, u"No\\Such"), "REGEDIT4\n");
}

}  // namespace
