// The transport's registry reader against the platform hive: defaults,
// value forms of the number, string and list rows, failures and what a
// failure leaves behind. Run under the address sanitizer, the odd-sized
// and unterminated values show that no read passes the value's data.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/host/debug_sink.h"
#include "ce/host/devices.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "frame/registry_params.h"

namespace {

// Drives ReadRegistryParameters with a table of cases, each of which fills the emulated hive or
// arms a fault, then states the expected result and checks the context block. The fixture first
// fills the block with recognisable values, so a check can tell a stored value from an untouched
// one. The parameterised test copies the block after arranging, reads under a journal and a log
// capture, then verifies the result, the key handles, the fields and the error lines. The separate
// tests at the end pass one-row tables of their own or load the shipped registry file. Hive and
// faults are shared by the whole process, so tests clear the hive before they fill it and again
// when they finish.
const std::u16string kKey = HCI_REGISTRY_KEY;

// The numbers in table order with their defaults, by field.
struct NumberRow {
    const char16_t* name;
    DWORD dwDefault;
    // A pointer to member lets one loop reach each field as b.*row.field, so a new number needs
    // only a new row here.
    DWORD HCI_CONTEXT::*field;
};
// The case that stores a distinct number in each row counts through this array twice, once to
// write and once to check. Two strings and these fourteen numbers also make up the sixteen values
// expected in the shipped key.
const NumberRow kNumbers[] = {
    {u"BaudInit", 115200, &HCI_CONTEXT::BaudInit},
    {u"Priority256", 120, &HCI_CONTEXT::Priority256},
    {u"WakeUpTimer", 2000, &HCI_CONTEXT::WakeUpTimer},
    {u"CmdTimeout", 8000, &HCI_CONTEXT::CmdTimeout},
    {u"ResetDelay", 1000, &HCI_CONTEXT::ResetDelay},
    {u"SpecV10a", 0, &HCI_CONTEXT::SpecV10a},
    {u"SpecV11", 0, &HCI_CONTEXT::SpecV11},
    {u"WriteTimeout", 15000, &HCI_CONTEXT::WriteTimeout},
    {u"Flags", 0, &HCI_CONTEXT::Flags},
    {u"Drift", 10800000, &HCI_CONTEXT::Drift},
    {u"ResetGpio", 139, &HCI_CONTEXT::ResetGpio},
    {u"WakeUpOnStart", 0, &HCI_CONTEXT::WakeUpOnStart},
    {u"ScanRepeatMode", 255, &HCI_CONTEXT::ScanRepeatMode},
    {u"DriverTimeout", 1000, &HCI_CONTEXT::DriverTimeout},
};

// What the lists hold before each reading, so "kept" is visible.
DWORD Sentinel(int list, int i)
{
    // The list index goes into the second byte and the position into the lowest, so list 1,
    // position 2 gives 0x5A000102. A number stored in the wrong list or at the wrong position
    // therefore shows up as a mismatch.
    return 0x5A000000u | static_cast<DWORD>(list << 8) | static_cast<DWORD>(i);
}

DWORD* List(HCI_CONTEXT& b, int list)
{
    // Index 0 is PowerGFSK, 1 is PowerEDR2, and any other index falls through to PowerEDR3, so
    // callers must stay within 0 to 2.
    return list == 0 ? b.PowerGFSK : list == 1 ? b.PowerEDR2 : b.PowerEDR3;
}
const DWORD* List(const HCI_CONTEXT& b, int list)
{
    // The cast only reuses the selection above; the result is const again, so nothing is written
    // through it.
    return List(const_cast<HCI_CONTEXT&>(b), list);
}

// Gives the low byte first and adds no terminator, so "9C" becomes 39 00 43 00. Cases use it where
// the stored data must lack its closing zero or have an odd size.
std::vector<BYTE> Utf16(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

void Set(const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
{
    // A failed ASSERT leaves only this helper. The calling case carries on, so a failure here may
    // be followed by others that merely result from it.
    ASSERT_TRUE(ce::SetRegValue(HKEY_LOCAL_MACHINE, kKey, name, type, data));
}
void SetSz(const std::u16string& name, const std::u16string& text)
{
    Set(name, REG_SZ, ce::RegStringBytes(text));
}
void SetMulti(const std::u16string& name, const std::vector<std::u16string>& strings)
{
    Set(name, REG_MULTI_SZ, ce::RegMultiStringBytes(strings));
}
// With the key present but empty the open succeeds and each row finds its value absent, which is a
// different path from a missing key.
void EmptyKey()
{
    ASSERT_TRUE(ce::CreateRegKey(HKEY_LOCAL_MACHINE, kKey));
}

std::u16string Text(LPCWSTR psz)
{
    // Building a string from a null pointer is undefined, so null becomes a visible marker that
    // differs from the empty string.
    return psz ? std::u16string(psz) : u"<null>";
}

void ExpectDefaultNumbers(const HCI_CONTEXT& b)
{
    for (const NumberRow& row : kNumbers) {
        EXPECT_EQ(b.*row.field, row.dwDefault) << ce::ToUtf8(row.name);
    }
}

// The head gives the numbers expected at the front; positions after it must still hold their
// sentinels. With {0x9C, 0}, position 1 must have been overwritten by zero while position 2 must
// be untouched. An empty head means that the whole list was left alone.
void ExpectList(const HCI_CONTEXT& b, int list, const std::vector<DWORD>& head)
{
    for (int i = 0; i < 16; ++i) {
        DWORD expected = i < static_cast<int>(head.size()) ? head[i] : Sentinel(list, i);
        EXPECT_EQ(List(b, list)[i], expected) << "list " << list << " number " << i;
    }
}

void ExpectListsKept(const HCI_CONTEXT& b)
{
    for (int list = 0; list < 3; ++list) {
        ExpectList(b, list, {});
    }
}

// Handles of the keys opened (successfully) and closed, from the journal.
size_t ExpectEveryOpenedKeyClosed()
{
    // Multisets rather than sets, because a handle value may be handed out again after a close,
    // and each opening needs its own closing.
    std::multiset<std::string> opened;
    std::multiset<std::string> closed;
    for (const auto& entry : ce::test::Journal()) {
        std::istringstream in(entry.args);
        std::vector<std::string> t{std::istream_iterator<std::string>(in),
                                   std::istream_iterator<std::string>()};
        bool bOpen = entry.op == "RegOpenKeyExW" || entry.op == "OpenDeviceKey";
        // The last two words of an open entry are read as the result and the handle. Opens whose
        // result is not 0 are skipped, since they leave nothing to close.
        if (bOpen && t.size() >= 3 && t[t.size() - 2] == "0") {
            opened.insert(t.back());
        } else if (entry.op == "RegCloseKey" && t.size() == 2 && t[1] == "0") {
            closed.insert(t[0]);
        }
    }
    EXPECT_EQ(opened, closed) << "every key the reading opens it closes, also after a failure";
    // The caller compares this count with the number of readings, so a successful reading must
    // open exactly one key.
    return opened.size();
}

struct ReadCase {
    const char* name;
    // Runs after SetUp and before the block is copied, with neither journal nor log capture active
    // yet.
    std::function<void()> arrange;  // hive contents and armed faults
    DWORD result;
    // Receives the block after the reading and the copy taken just before it, for cases that
    // demand no change at all.
    std::function<void(const HCI_CONTEXT& after, const HCI_CONTEXT& before)> check;
    std::u16string path = kKey;
    // With more than one reading the same block is passed again, and only the last result is
    // compared.
    int readings = 1;
};

void DefaultStrings(const HCI_CONTEXT& b)
{
    EXPECT_EQ(Text(b.Name), u"COM2:");
    EXPECT_EQ(Text(b.Script), u"qzv48_%d.%d.%d.bts");
}

// The call numbers given to FailCall depend on the order of the parameter table: Name, Script,
// twelve numbers, then the first list. Moving or adding a row there shifts the call that a fault
// hits, so these numbers must be adjusted with it.
const ReadCase kCases[] = {
    {"EmptyKeyGivesEveryDefault", EmptyKey, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         DefaultStrings(b);
         ExpectDefaultNumbers(b);
         // List rows of the driver's table store nothing when their value is absent, unlike the
         // string and number rows.
         ExpectListsKept(b);
     }},
    {"MissingKeyFailsWithTheOpenErrorAndTouchesNothing", [] {}, ERROR_FILE_NOT_FOUND,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT& before) {
         // Comparing the raw bytes covers the whole block, including fields that no other case
         // looks at.
         EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
     }},
    {"OpenFailureIsReturnedAsIs",
     [] {
         EmptyKey();
         // The key exists here, so the result can only come from the injected error and not from a
         // missing key.
         ce::test::FailCall("RegOpenKeyExW", 1, ERROR_ACCESS_DENIED);
     },
     ERROR_ACCESS_DENIED,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT& before) {
         EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
     }},
    {"EveryValueLandsInItsField",
     [] {
         SetSz(u"Name", u"COM5:");
         SetSz(u"Script", u"s_%d.%d.%d.bts");
         // Counting up from 0x100 gives each field a different number that is none of the
         // defaults, so two swapped fields cannot go unnoticed.
         DWORD n = 0x100;
         for (const NumberRow& row : kNumbers) {
             ASSERT_TRUE(ce::SetRegDword(HKEY_LOCAL_MACHINE, kKey, row.name, n++));
         }
         SetSz(u"PowerGFSK", u"1");
         SetSz(u"PowerEDR2", u"2");
         SetSz(u"PowerEDR3", u"3");
     },
     0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         EXPECT_EQ(Text(b.Name), u"COM5:");
         EXPECT_EQ(Text(b.Script), u"s_%d.%d.%d.bts");
         DWORD n = 0x100;
         for (const NumberRow& row : kNumbers) {
             EXPECT_EQ(b.*row.field, n++) << ce::ToUtf8(row.name);
         }
         ExpectList(b, 0, {1});
         ExpectList(b, 1, {2});
         ExpectList(b, 2, {3});
     }},
    {"NumberAsTenByteStringIsTooLongAndTakesTheDefault",
     [] { SetSz(u"BaudInit", u"9600"); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { EXPECT_EQ(b.BaudInit, 115200u); }},
    {"ShortNumberReplacesOnlyTheLeadingBytes",
     [] { Set(u"BaudInit", REG_BINARY, {0x34, 0x12}); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { EXPECT_EQ(b.BaudInit, 0xAABB1234u); }},
    {"ListAsStringSkipsBlanksAndCommas", [] { SetSz(u"PowerGFSK", u"9C, D2,D2"); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 0, {0x9C, 0xD2, 0xD2}); }},
    {"ListAsMultiStringStepsIntoTheNextString",
     [] { SetMulti(u"PowerGFSK", {u"9C", u"D2 DC"}); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 0, {0x9C, 0xD2, 0xDC}); }},
    {"CommaInMultiStringStopsEveryConversion", [] { SetMulti(u"PowerGFSK", {u"9C,D2"}); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         // In a multi-string the comma is not skipped as it is in a plain string. The first
         // conversion takes 9C, and the remaining fifteen yield 0, so the list is filled to its
         // end instead of keeping sentinels.
         ExpectList(b, 0, {0x9C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
     }},
    {"TrailingCommaYieldsOneMoreZero", [] { SetSz(u"PowerGFSK", u"9C,"); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 0, {0x9C, 0}); }},
    {"TrailingBlankYieldsOneMoreZero", [] { SetSz(u"PowerEDR2", u"9C D2 "); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 1, {0x9C, 0xD2, 0}); }},
    {"MoreThanSixteenNumbersFillTheListAndTheRestIsIgnored",
     [] { SetSz(u"PowerGFSK", u"1 2 3 4 5 6 7 8 9 a b c d e f 10 11 12"); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         // The text is hexadecimal, so "10" is 16 and takes the last place; "11" and "12" find no
         // room and cause no error.
         ExpectList(b, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
     }},
    {"ListAsBinaryFailsAndLeavesNoString",
     [] { Set(u"PowerEDR2", REG_BINARY, {0x9C, 0xD2}); }, ERROR_BAD_FORMAT,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         // Name and Script come earlier in the table and were already filled with their defaults,
         // so null here means that the failure took them back.
         EXPECT_EQ(b.Name, nullptr);
         EXPECT_EQ(b.Script, nullptr);
         EXPECT_EQ(b.BaudInit, 115200u);  // rows before the failure keep what they stored
         ExpectListsKept(b);
         // Zero is what SetUp left; a row that had been read would have stored its default of 255.
         EXPECT_EQ(b.ScanRepeatMode, 0u);  // rows after it are not read
     }},
    {"ListAsDwordSetsOnlyTheFirstNumber",
     [] { ASSERT_TRUE(ce::SetRegDword(HKEY_LOCAL_MACHINE, kKey, u"PowerEDR3", 0x1E)); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 2, {0x1E}); }},
    {"ListAsDwordOfWrongSizeFailsWithBadLength",
     [] { Set(u"PowerGFSK", REG_DWORD, {0x1E, 0x00}); }, ERROR_BAD_LENGTH,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         // Two bytes stored as REG_DWORD fail in a list row, whereas a number row accepts a short
         // value and replaces only its leading bytes.
         EXPECT_EQ(b.Name, nullptr);
         ExpectListsKept(b);
     }},
    {"OutOfMemoryForTheDefaultNameFails",
     [] {
         EmptyKey();
         // The first allocation is for Name, the first row. Even a default string is copied into
         // memory of its own, which is why the tests release the strings with LocalFree.
         ce::test::FailCall("LocalAlloc", 1, ERROR_OUTOFMEMORY);
     },
     ERROR_OUTOFMEMORY,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         EXPECT_EQ(b.Name, nullptr);
         EXPECT_EQ(b.BaudInit, 0xAABBCCDDu);  // rows after the failure are not read
     }},
    {"OutOfMemoryForAStoredScriptFails",
     [] {
         SetSz(u"Script", u"x.bts");
         // The first allocation serves the default Name and succeeds; the second is for the stored
         // Script.
         ce::test::FailCall("LocalAlloc", 2, ERROR_OUTOFMEMORY);
     },
     ERROR_OUTOFMEMORY,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         // Name had been allocated by the time Script failed, so this shows that earlier strings
         // are dropped too.
         EXPECT_EQ(b.Name, nullptr);
         EXPECT_EQ(b.Script, nullptr);
     }},
    {"OutOfMemoryForTheListScratchFails",
     [] {
         SetSz(u"PowerGFSK", u"9C");
         ce::test::FailCall("LocalAlloc", 3, ERROR_OUTOFMEMORY);  // after the two strings
     },
     ERROR_OUTOFMEMORY,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         EXPECT_EQ(b.Name, nullptr);
         EXPECT_EQ(b.Script, nullptr);
         ExpectListsKept(b);
     }},
    {"FailedSecondQueryOfAStringFailsTheReading",
     [] {
         // Name is the first row and a stored string takes two queries, so queries 1 and 2 both
         // belong to it and the second one fails.
         SetSz(u"Name", u"COM3:");
         ce::test::FailCall("RegQueryValueExW", 2, ERROR_ACCESS_DENIED);
     },
     ERROR_ACCESS_DENIED,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         EXPECT_EQ(b.Name, nullptr);
         EXPECT_EQ(b.Script, nullptr);
     }},
    {"FailedSecondQueryOfAListFailsTheReading",
     [] {
         // Queries 1 to 14 go to the rows before this list, so 15 and 16 are its own two and the
         // fault hits the second.
         SetSz(u"PowerGFSK", u"9C");
         // Two string rows and twelve number rows take one query each.
         ce::test::FailCall("RegQueryValueExW", 16, ERROR_ACCESS_DENIED);
     },
     ERROR_ACCESS_DENIED,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         EXPECT_EQ(b.Name, nullptr);
         ExpectListsKept(b);
     }},
    {"EmptyStringValueIsKeptNotDefaulted", [] { Set(u"Name", REG_SZ, {}); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { EXPECT_EQ(Text(b.Name), u""); }},
    {"UnterminatedStringIsTerminated", [] { Set(u"Name", REG_SZ, Utf16(u"COM7:")); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { EXPECT_EQ(Text(b.Name), u"COM7:"); }},
    {"OddSizedStringEndsWithItsHalfCharacter",
     [] {
         // Five characters make ten bytes, and the extra one makes eleven. The lone 0x41 is
         // completed with a zero high byte and reads as "A".
         std::vector<BYTE> data = Utf16(u"COM7:");
         data.push_back(0x41);
         Set(u"Name", REG_SZ, data);
     },
     0, [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { EXPECT_EQ(Text(b.Name), u"COM7:A"); }},
    {"UnterminatedListStringStaysWithinItsData",
     [] { Set(u"PowerGFSK", REG_SZ, Utf16(u"9C D2")); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 0, {0x9C, 0xD2}); }},
    {"MultiStringWithoutTerminatorsStaysWithinItsData",
     [] { Set(u"PowerGFSK", REG_MULTI_SZ, Utf16(std::u16string(u"9C\0D2", 5))); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 0, {0x9C, 0xD2}); }},
    {"OddSizedMultiStringReadsItsLastByteAsAHalfCharacter",
     [] {
         // Four bytes of text plus 0x31 give five. The last byte becomes the character "1", so the
         // digits run together as 9C1 and convert to the single number 0x9C1.
         std::vector<BYTE> data = Utf16(u"9C");
         data.push_back(u'1');
         Set(u"PowerEDR3", REG_MULTI_SZ, data);
     },
     0, [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 2, {0x9C1}); }},
    {"OneByteListString", [] { Set(u"PowerGFSK", REG_SZ, {'9'}); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) { ExpectList(b, 0, {9}); }},
    {"SecondReadingReplacesTheStrings", [] { SetSz(u"Name", u"COM4:"); }, 0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         // TearDown frees only the pointers left in the block, so the strings of the first reading
         // are the reader's own to deal with.
         EXPECT_EQ(Text(b.Name), u"COM4:");
         EXPECT_EQ(Text(b.Script), u"qzv48_%d.%d.%d.bts");
     },
     kKey, 2},
    {"ActiveDeviceKeyLeadsToItsDriverKey",
     [] {
         // The baud rate is stored only under the driver key. Reading the active key itself would
         // find no such value and give 115200.
         ASSERT_TRUE(ce::SetRegDword(HKEY_LOCAL_MACHINE, kKey, u"BaudInit", 921600));
         ASSERT_TRUE(ce::SetRegString(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\7", u"Key", kKey));
     },
     0,
     [](const HCI_CONTEXT& b, const HCI_CONTEXT&) {
         EXPECT_EQ(b.BaudInit, 921600u);
         DefaultStrings(b);
     },
     u"Drivers\\Active\\7"},
};

class ReadRegistryParametersTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override
    {
        ce::ClearRegistry();
        ce::test::ClearFaults();
        // Name and Script must start as null, because TearDown passes whatever non-null pointers
        // it finds there to LocalFree.
        std::memset(&m_block, 0, sizeof m_block);
        for (int list = 0; list < 3; ++list) {
            for (int i = 0; i < 16; ++i) {
                List(m_block, list)[i] = Sentinel(list, i);
            }
        }
        // Neither zero nor the default, so an unread row is recognisable. It also serves the
        // short-number case: the bytes 34 12 replace the low half and leave 0xAABB1234.
        m_block.BaudInit = 0xAABBCCDDu;
    }
    void TearDown() override
    {
        // A fault that its case never reached would otherwise stay armed for later calls.
        ce::test::ClearFaults();
        for (LPWSTR psz : {m_block.Name, m_block.Script}) {
            if (psz != nullptr) {
                LocalFree(psz);
            }
        }
        ce::ClearRegistry();
    }

    HCI_CONTEXT m_block;
};

TEST_P(ReadRegistryParametersTest, Reads)
{
    const ReadCase& c = GetParam();
    c.arrange();
    HCI_CONTEXT before;
    // Copied as bytes, so that padding matches as well and a memcmp of the two blocks is
    // meaningful. It has to come after arrange and before the first reading.
    std::memcpy(&before, &m_block, sizeof before);
    ce::DebugCapture log;
    // Started only after arrange, so keys opened while filling the hive are not counted as the
    // reader's.
    ce::test::StartJournal();
    DWORD result = 0;
    for (int i = 0; i < c.readings; ++i) {
        result = ReadRegistryParameters(c.path.c_str(), &m_block, HCI_REG_PARAM_COUNT, g_RegParams);
    }
    ce::test::StopJournal();
    EXPECT_EQ(result, c.result);
    size_t opens = ExpectEveryOpenedKeyClosed();
    if (c.result == 0) {
        // The count is compared only on success, since a case may fail at the open itself. The
        // pairing of opens and closes has been checked for both outcomes.
        EXPECT_EQ(opens, static_cast<size_t>(c.readings));
    }
    c.check(m_block, before);
    // A failure is logged once, where it is found; a success not at all.
    EXPECT_EQ(log.Count("ERROR: ReadRegistryParameters: "), c.result != 0 ? 1u : 0u);
    // The wider pattern also matches the line counted above, so an equal count means that no other
    // error line was written.
    EXPECT_EQ(log.Count("ERROR"), c.result != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRegistryParametersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Rows marked required turn what the table's rows forgive into failures.
TEST(ReadRegistryParametersRequired, MissingOrShortRequiredValuesFail)
{
    ce::ClearRegistry();
    ASSERT_TRUE(ce::CreateRegKey(HKEY_LOCAL_MACHINE, kKey));
    HCI_CONTEXT block;
    std::memset(&block, 0, sizeof block);
    // The 1 after the kind marks the row as required, and the 7 at the end is its default. The
    // default must not stand in for a missing required value, so BaudInit has to stay 0.
    const REG_PARAM number = {u"Absent", REG_PARAM_NUMBER, 1,
                              (DWORD)offsetof(HCI_CONTEXT, BaudInit), 4, 7};
    EXPECT_EQ(ReadRegistryParameters(kKey.c_str(), &block, 1, &number), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(block.BaudInit, 0u);

    // The size is in bytes: 64 bytes are sixteen DWORDs, and a required list must supply them all.
    const REG_PARAM list = {u"PowerGFSK", REG_PARAM_LIST, 1,
                            (DWORD)offsetof(HCI_CONTEXT, PowerGFSK), 64, 0};
    SetSz(u"PowerGFSK", u"1 2 3");
    EXPECT_EQ(ReadRegistryParameters(kKey.c_str(), &block, 1, &list), DWORD(ERROR_BAD_FORMAT));
    // Three numbers are too few, yet they are already in the block when the call fails. A failed
    // reading therefore does not restore the list.
    EXPECT_EQ(block.PowerGFSK[2], 3u);

    std::u16string sixteen = u"0 1 2 3 4 5 6 7 8 9 a b c d e f";
    SetSz(u"PowerGFSK", sixteen);
    EXPECT_EQ(ReadRegistryParameters(kKey.c_str(), &block, 1, &list), 0u);
    EXPECT_EQ(block.PowerGFSK[15], 15u);
    ce::ClearRegistry();
}

// A list row with default contents copies them when its value is absent.
TEST(ReadRegistryParametersDefaults, ListDefaultIsCopiedWhenTheValueIsAbsent)
{
    ce::ClearRegistry();
    ASSERT_TRUE(ce::CreateRegKey(HKEY_LOCAL_MACHINE, kKey));
    HCI_CONTEXT block;
    std::memset(&block, 0, sizeof block);
    static const DWORD kVector[16] = {0xE0, 0xE6, 0xEC, 0xF2, 0xF8, 0xFE, 4, 10,
                                      16, 22, 28, 32, 32, 32, 32, 32};
    // The last member carries the address of sixteen DWORDs for a list row, where a number row
    // holds the default itself.
    const REG_PARAM list = {u"PowerGFSK", REG_PARAM_LIST, 0,
                            (DWORD)offsetof(HCI_CONTEXT, PowerGFSK), 64, (ULONG_PTR)kVector};
    EXPECT_EQ(ReadRegistryParameters(kKey.c_str(), &block, 1, &list), 0u);
    EXPECT_EQ(std::memcmp(block.PowerGFSK, kVector, sizeof kVector), 0);
    ce::ClearRegistry();
}

// The shipped bluetooth.reg spells out the defaults: loading it changes
// nothing the driver would do.
TEST(ShippedTransportKey, GivesTheDefaults)
{
    // The environment variable takes precedence over the directory compiled into the test.
    const char* source = std::getenv("QZV_SOURCE_DIR");
    std::string dir = source != nullptr ? source : QZV_TEST_SOURCE_DIR;
    ce::ClearRegistry();
    std::string error;
    ASSERT_TRUE(ce::LoadRegFile(dir + "/reg/bluetooth.reg", &error)) << error;
    EXPECT_EQ(ce::EnumValueNames(HKEY_LOCAL_MACHINE, kKey).size(), 16u);  // the lists are examples
    HCI_CONTEXT block;
    std::memset(&block, 0, sizeof block);
    // An ASSERT, because the checks below would mean nothing after a failed reading.
    ASSERT_EQ(ReadRegistryParameters(kKey.c_str(), &block, HCI_REG_PARAM_COUNT, g_RegParams), 0u);
    DefaultStrings(block);
    ExpectDefaultNumbers(block);
    // There is no fixture here to release the two strings that the reader allocated.
    LocalFree(block.Name);
    LocalFree(block.Script);
    ce::ClearRegistry();
}

}  // namespace
