// The registry calls as the driver relies on them: opening by path,
// querying type and size, sized copies, handles, device keys and faults.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "ce/host/devices.h"
#include "ce/host/registry.h"
#include "ce/host/testing.h"
#include "registry_test_util.h"

namespace {

using qzv::test::Bytes;

// Exercises RegOpenKeyExW, RegQueryValueExW, RegCloseKey and OpenDeviceKey against a hive filled
// through the ce:: host functions, and ends with checks of those host functions themselves. The
// fixture writes one key with three values and opens it as m_hKey; the tests query through that
// handle or open further ones. The hive and the armed faults outlive a single test, so both are
// cleared on the way in and on the way out.
const HKEY HKLM = HKEY_LOCAL_MACHINE;
const std::u16string kKey = u"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\1";

class RegistryApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ce::ClearRegistry();
        // A fault left armed by another test could hit the RegOpenKeyExW below.
        ce::test::ClearFaults();
        ASSERT_TRUE(ce::SetRegString(HKLM, kKey, u"Name", u"COM2:"));
        ASSERT_TRUE(ce::SetRegDword(HKLM, kKey, u"BaudInit", 115200));
        ASSERT_TRUE(ce::SetRegString(HKLM, kKey, u"", u"default"));
        ASSERT_EQ(RegOpenKeyExW(HKLM, kKey.c_str(), 0, 0, &m_hKey), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // Null when SetUp stopped before the key was open, or when a test has closed it itself.
        if (m_hKey != nullptr) {
            RegCloseKey(m_hKey);
        }
        ce::test::ClearFaults();
        ce::ClearRegistry();
    }

    HKEY m_hKey = nullptr;
};

TEST_F(RegistryApiTest, QueryReportsTypeAndSizeAndCopiesWhatFits)
{
    // "COM2:" is five characters and a terminator.
    const std::vector<BYTE> name = Bytes(u"COM2:", true);
    const BYTE kFill = 0xCC;
    // The value takes (5 + 1) * 2 = 12 bytes. Without a buffer the call succeeds and reports that
    // size, but a buffer offered with 0 bytes of room gives ERROR_MORE_DATA. With 11 bytes the
    // needed size is still reported and nothing is copied, not even a part. A missing value leaves
    // the offered 40 as it was. Where bSize is false, cbOffered and cbAfter are not used.
    const struct {
        const char* what;
        const char16_t* value;
        bool bType;
        bool bBuffer;
        bool bSize;
        DWORD cbOffered;
        LONG result;
        DWORD cbAfter;  // *pcbData after the call
        bool bCopied;
    } kCases[] = {
        {"size only", u"Name", false, false, true, 0, ERROR_SUCCESS, 12, false},
        {"type and size", u"Name", true, false, true, 0, ERROR_SUCCESS, 12, false},
        {"type only", u"Name", true, false, false, 0, ERROR_SUCCESS, 0, false},
        {"exact buffer", u"Name", true, true, true, 12, ERROR_SUCCESS, 12, true},
        {"larger buffer", u"Name", true, true, true, 40, ERROR_SUCCESS, 12, true},
        {"small buffer", u"Name", true, true, true, 11, ERROR_MORE_DATA, 12, false},
        {"no room at all", u"Name", true, true, true, 0, ERROR_MORE_DATA, 12, false},
        {"buffer without size", u"Name", true, true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
        {"missing value", u"Absent", true, true, true, 40, ERROR_FILE_NOT_FOUND, 40, false},
        {"names ignore case", u"nAME", true, true, true, 40, ERROR_SUCCESS, 12, true},
    };
    for (const auto& c : kCases) {
        // The real buffer has 40 bytes even where cbData claims less, so a write beyond the
        // claimed room lands in the fill pattern and is seen.
        std::vector<BYTE> buffer(40, kFill);
        DWORD dwType = 0xFFFF;
        DWORD cbData = c.cbOffered;
        LONG result = RegQueryValueExW(m_hKey, reinterpret_cast<LPCWSTR>(c.value), nullptr,
                                       c.bType ? &dwType : nullptr,
                                       c.bBuffer ? buffer.data() : nullptr,
                                       c.bSize ? &cbData : nullptr);
        EXPECT_EQ(result, c.result) << c.what;
        if (c.bSize) {
            EXPECT_EQ(cbData, c.cbAfter) << c.what;
        }
        // The type must be reported with ERROR_MORE_DATA too, though no data is copied.
        if (c.bType && (result == ERROR_SUCCESS || result == ERROR_MORE_DATA)) {
            EXPECT_EQ(dwType, REG_SZ) << c.what;
        }
        std::vector<BYTE> expected(40, kFill);
        if (c.bCopied) {
            std::copy(name.begin(), name.end(), expected.begin());
        }
        EXPECT_EQ(buffer, expected) << c.what << ": nothing but the value's bytes is written";
    }
}

TEST_F(RegistryApiTest, DefaultValueReservedWordAndForeignHandles)
{
    DWORD cb = 0;
    // A null name and an empty one both mean the default value. Its text "default" takes (7 + 1) *
    // 2 = 16 bytes.
    EXPECT_EQ(RegQueryValueExW(m_hKey, nullptr, nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, Bytes(u"default", true).size());
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    // The reserved pointer itself must be null; pointing it at a zero is refused as well.
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", &reserved, nullptr, nullptr, &cb),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(nullptr, u"Name", nullptr, nullptr, nullptr, &cb),
              ERROR_INVALID_HANDLE);
    // A live handle of another kind: the registry calls must check what a handle refers to, not
    // just that it exists.
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    EXPECT_EQ(RegQueryValueExW(static_cast<HKEY>(hEvent), u"Name", nullptr, nullptr, nullptr, &cb),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(static_cast<HKEY>(hEvent)), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(hEvent)) << "the event survives a RegCloseKey of its handle";
    EXPECT_TRUE(CloseHandle(hEvent));
}

TEST_F(RegistryApiTest, OpenFindsKeysByPathRelativeOrAbsoluteInAnyCase)
{
    // One trailing backslash is accepted, while a leading or doubled one is ERROR_BAD_PATHNAME
    // rather than a missing key. An empty or null path opens the base key again, under a handle
    // that has to be closed too.
    const struct {
        const char* what;
        HKEY hBase;  // null: the fixture's key
        const char16_t* path;
        LONG result;
    } kCases[] = {
        {"absolute, other case", HKLM, u"SOFTWARE\\microsoft\\Bluetooth\\Transports\\builtin\\1",
         ERROR_SUCCESS},
        {"trailing backslash", HKLM, u"Software\\Microsoft\\", ERROR_SUCCESS},
        {"missing key", HKLM, u"Software\\Nothing", ERROR_FILE_NOT_FOUND},
        {"missing deeper key", HKLM, u"Software\\Microsoft\\Bluetooth\\Transports\\BuiltIn\\2",
         ERROR_FILE_NOT_FOUND},
        {"leading backslash", HKLM, u"\\Software", ERROR_BAD_PATHNAME},
        {"doubled backslash", HKLM, u"Software\\\\Microsoft", ERROR_BAD_PATHNAME},
        {"other root", HKEY_CURRENT_USER, u"Software", ERROR_FILE_NOT_FOUND},
        {"not a root", reinterpret_cast<HKEY>(0x80000010u), u"Software", ERROR_INVALID_HANDLE},
        {"the key itself", nullptr, u"", ERROR_SUCCESS},
        {"the key itself, null path", nullptr, nullptr, ERROR_SUCCESS},
    };
    for (const auto& c : kCases) {
        // Starts as a non-null dummy, so the null check below proves that the failing call wrote
        // it.
        HKEY hKey = reinterpret_cast<HKEY>(1);
        LONG result = RegOpenKeyExW(c.hBase ? c.hBase : m_hKey,
                                    reinterpret_cast<LPCWSTR>(c.path), 0, 0, &hKey);
        EXPECT_EQ(result, c.result) << c.what;
        if (result == ERROR_SUCCESS) {
            EXPECT_NE(hKey, nullptr) << c.what;
            EXPECT_EQ(RegCloseKey(hKey), ERROR_SUCCESS) << c.what;
        } else {
            EXPECT_EQ(hKey, nullptr) << c.what << ": a failed open yields no key";
        }
    }
    EXPECT_EQ(RegOpenKeyExW(HKLM, u"Software", 0, 0, nullptr), ERROR_INVALID_PARAMETER);

    // Child is made after m_hKey was opened, so the open handle must see the live tree rather than
    // a copy of it.
    ASSERT_TRUE(ce::SetRegDword(HKLM, kKey + u"\\Child", u"v", 9));
    HKEY hChild = nullptr;
    ASSERT_EQ(RegOpenKeyExW(m_hKey, u"child", 0, 0, &hChild), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD cb = sizeof value;
    EXPECT_EQ(RegQueryValueExW(hChild, u"v", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(RegCloseKey(hChild), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, NamesMatchWithAsciiAndLatin1LettersFoldedOnly)
{
    // Upper and lower case Latin-1 letters differ by 0x20, as C9 and E9 do, but so do the signs D7
    // and F7, which are no case pair. Folding the whole range by that bit would make the two signs
    // equal. "Nam" beside "Name" catches a comparison that stops at the end of the shorter name.
    ASSERT_TRUE(ce::SetRegDword(HKLM, kKey, u"Caf\u00E9", 1));
    ASSERT_TRUE(ce::SetRegDword(HKLM, kKey, u"x\u00F7", 2));   // the division sign
    ASSERT_TRUE(ce::SetRegDword(HKLM, kKey, u"Nam", 3));        // a prefix of "Name"
    ASSERT_TRUE(ce::SetRegDword(HKLM, kKey + u"\\\u00E9t\u00E9", u"v", 4));
    const struct {
        const char16_t* key;  // under the fixture's key; empty: that key
        const char16_t* name;
        LONG result;
        DWORD value;
    } kCases[] = {
        {u"", u"CAF\u00C9", ERROR_SUCCESS, 1},
        {u"", u"caf\u00E9", ERROR_SUCCESS, 1},
        {u"", u"Cafe", ERROR_FILE_NOT_FOUND, 0},
        {u"", u"X\u00F7", ERROR_SUCCESS, 2},
        {u"", u"x\u00D7", ERROR_FILE_NOT_FOUND, 0},  // the multiplication sign is no case of it
        {u"", u"NAM", ERROR_SUCCESS, 3},
        {u"", u"Na", ERROR_FILE_NOT_FOUND, 0},
        {u"", u"Names", ERROR_FILE_NOT_FOUND, 0},
        {u"\u00C9T\u00C9", u"V", ERROR_SUCCESS, 4},
        {u"\u00C9T", u"v", ERROR_FILE_NOT_FOUND, 0},
    };
    for (const auto& c : kCases) {
        const std::string what = ce::ToUtf8(std::u16string(c.key) + u"\\" + c.name);
        HKEY hKey = m_hKey;
        if (*c.key != 0) {
            LONG opened = RegOpenKeyExW(m_hKey, c.key, 0, 0, &hKey);
            // A row that expects a failure may get it here or from the query. If the open fails
            // the row ends, as there is no key to query.
            if (c.result == ERROR_SUCCESS) {
                ASSERT_EQ(opened, ERROR_SUCCESS) << what;
            } else if (opened != ERROR_SUCCESS) {
                EXPECT_EQ(opened, c.result) << what;
                continue;
            }
        }
        DWORD value = 0;
        DWORD cb = sizeof value;
        EXPECT_EQ(RegQueryValueExW(hKey, c.name, nullptr, nullptr,
                                   reinterpret_cast<LPBYTE>(&value), &cb),
                  c.result)
            << what;
        EXPECT_EQ(value, c.value) << what;
        // The fixture's handle is closed in TearDown, so only a handle opened in this round is
        // closed here.
        if (hKey != m_hKey) {
            RegCloseKey(hKey);
        }
    }
}

TEST_F(RegistryApiTest, ClosedAndDeletedKeysFailCleanly)
{
    HKEY hSecond = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKLM, kKey.c_str(), 0, 0, &hSecond), ERROR_SUCCESS);
    // Each open yields a handle of its own, even for the same key, so closing this one leaves
    // m_hKey usable.
    EXPECT_NE(hSecond, m_hKey);
    EXPECT_EQ(RegCloseKey(hSecond), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(hSecond), ERROR_INVALID_HANDLE);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(hSecond, u"Name", nullptr, nullptr, nullptr, &cb),
              ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegOpenKeyExW(HKLM, kKey.c_str(), 0, 0, &hSecond), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(hSecond)) << "a key is a handle like any other";
    EXPECT_EQ(RegCloseKey(hSecond), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKLM), ERROR_SUCCESS) << "roots are never closed";

    // A key deleted under an open handle: the handle stays closable.
    ASSERT_TRUE(ce::DeleteRegKey(HKLM, u"Software\\Microsoft"));
    // Deleting an ancestor deletes the fixture's key with it. The handle itself is still valid,
    // hence ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
    HKEY hChild = nullptr;
    EXPECT_EQ(RegOpenKeyExW(m_hKey, u"", 0, 0, &hChild), ERROR_KEY_DELETED);
    ASSERT_TRUE(ce::SetRegString(HKLM, kKey, u"Name", u"COM9:"));
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED)
        << "a key made anew is another key";
    // Even wiping the whole hive must leave an open handle closable.
    ce::ClearRegistry();
    EXPECT_EQ(RegCloseKey(m_hKey), ERROR_SUCCESS);
    // Keeps TearDown from closing the handle a second time.
    m_hKey = nullptr;
}

TEST_F(RegistryApiTest, InjectedFaultsFailTheChosenCallWithTheChosenError)
{
    // The number counts calls of that function from the moment of arming, starting at 1, so the
    // open in SetUp does not count. The second open and the third query below fail, and each fault
    // fires once: the call after it succeeds.
    ce::test::FailCall("RegOpenKeyExW", 2, ERROR_ACCESS_DENIED);
    ce::test::FailCall("RegQueryValueExW", 3, ERROR_GEN_FAILURE);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKLM, kKey.c_str(), 0, 0, &hKey), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(hKey), ERROR_SUCCESS);
    hKey = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKLM, kKey.c_str(), 0, 0, &hKey), ERROR_ACCESS_DENIED);
    EXPECT_EQ(hKey, nullptr);
    ASSERT_EQ(RegOpenKeyExW(HKLM, kKey.c_str(), 0, 0, &hKey), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(hKey), ERROR_SUCCESS);

    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    // A marker that a successful call would overwrite with 12.
    cb = 77;
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", nullptr, nullptr, nullptr, &cb), ERROR_GEN_FAILURE);
    EXPECT_EQ(cb, 77u) << "a failing call does nothing else";
    EXPECT_EQ(RegQueryValueExW(m_hKey, u"Name", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, OpenDeviceKeyFollowsAnActiveKeyOnly)
{
    const std::u16string active = u"Drivers\\Active\\12";
    // The lookup takes two steps: the Key value of the active key holds a path, and the returned
    // handle is for the key at that path under HKEY_LOCAL_MACHINE. Entry 13 names a key that does
    // not exist, 14 holds a number instead of a string, and 15 has no Key value.
    ASSERT_TRUE(ce::SetRegString(HKLM, active, u"Key", kKey));
    ASSERT_TRUE(ce::SetRegString(HKLM, u"Drivers\\Active\\13", u"Key", u"Drivers\\Gone"));
    ASSERT_TRUE(ce::SetRegDword(HKLM, u"Drivers\\Active\\14", u"Key", 5));
    ASSERT_TRUE(ce::CreateRegKey(HKLM, u"Drivers\\Active\\15"));
    // Armed faults count the caller's calls, not the device-key lookup's.
    ce::test::FailCall("RegOpenKeyExW", 1, ERROR_ACCESS_DENIED);
    ce::test::FailCall("RegQueryValueExW", 1, ERROR_ACCESS_DENIED);

    HKEY hDevice = OpenDeviceKey(active.c_str());
    ASSERT_NE(hDevice, nullptr);
    // Both faults are still armed, and the one for RegQueryValueExW would hit the query below.
    ce::test::ClearFaults();
    DWORD value = 0;
    DWORD cb = sizeof value;
    EXPECT_EQ(RegQueryValueExW(hDevice, u"BaudInit", nullptr, nullptr,
                               reinterpret_cast<LPBYTE>(&value), &cb),
              ERROR_SUCCESS);
    // In this test BaudInit is set only in kKey, so reading it proves that the handle is for the
    // target, not for the active key.
    EXPECT_EQ(value, 115200u);
    EXPECT_EQ(RegCloseKey(hDevice), ERROR_SUCCESS);

    // Besides the three unusable entries, these are an entry that does not exist, a real key
    // without a Key value, the empty path and a malformed one.
    for (const char16_t* path : {u"Drivers\\Active\\13", u"Drivers\\Active\\14",
                                 u"Drivers\\Active\\15", u"Drivers\\Active\\99", kKey.c_str(),
                                 u"", u"\\\\"}) {
        EXPECT_EQ(OpenDeviceKey(reinterpret_cast<LPCWSTR>(path)), nullptr) << ce::ToUtf8(path);
    }
    EXPECT_EQ(OpenDeviceKey(nullptr), nullptr);
}

TEST_F(RegistryApiTest, HostWritersRefuseBadRootsAndPaths)
{
    // 0x1234 is no root key, and the doubled backslash leaves an empty key name between its two
    // parts.
    EXPECT_FALSE(ce::SetRegDword(reinterpret_cast<HKEY>(0x1234), u"A", u"v", 1));
    EXPECT_FALSE(ce::SetRegDword(HKLM, u"A\\\\B", u"v", 1));
    // An empty path means the root itself, which cannot be deleted.
    EXPECT_FALSE(ce::DeleteRegKey(HKLM, u""));
    EXPECT_FALSE(ce::DeleteRegKey(HKLM, u"No\\Such"));
    EXPECT_FALSE(ce::DeleteRegValue(HKLM, kKey, u"Absent"));
    EXPECT_TRUE(ce::DeleteRegValue(HKLM, kKey, u"NAME"));
    EXPECT_FALSE(ce::GetRegValue(HKLM, kKey, u"Name"));
    EXPECT_FALSE(ce::GetRegDword(HKLM, kKey, u"")) << "a string is no number";
    EXPECT_EQ(ce::GetRegString(HKLM, kKey, u""), std::u16string(u"default"));
    EXPECT_TRUE(ce::SetRegMultiString(HKLM, u"M", u"v", {u"a", u"b"}));
    // Each string ends with a zero and the list with one more: a, 0, b, 0, 0 are 5 units, so 10
    // bytes.
    EXPECT_EQ(ce::GetRegValue(HKLM, u"M", u"v")->data,
              (std::vector<BYTE>{0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}));
}

}  // namespace
