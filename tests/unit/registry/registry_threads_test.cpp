// The hive is shared by every thread of the platform: loads, host writes
// and API reads may run at once (the thread-sanitizer build checks them).
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "ce/host/registry.h"

namespace {

// One writer thread keeps reloading a key and adding and deleting its subkeys while three readers
// open the key, query its value and list its subkeys. The key is created before the threads start
// and is not deleted while they run, so a failed open or query counts as a bad read. The count is
// checked after the threads are joined.
TEST(RegistryThreads, LoadsWritesAndReadsRunSideBySide)
{
    ce::ClearRegistry();
    ASSERT_TRUE(ce::SetRegDword(HKEY_LOCAL_MACHINE, u"T", u"a", 0));
    constexpr int kRounds = 200;
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 1; i <= kRounds; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "%08x", i);
            // A .reg dword is hexadecimal, hence %08x: round 200 is written as 000000c8, which
            // leaves 200 for the final check.
            std::string text = std::string("[HKEY_LOCAL_MACHINE\\T]\n\"a\"=dword:") + number +
                               "\n[HKEY_LOCAL_MACHINE\\T\\Sub" + std::to_string(i % 5) + "]\n";
            ce::LoadRegText(text, "t.reg", nullptr);
            ce::DeleteRegKey(HKEY_LOCAL_MACHINE, u"T\\Sub" + std::u16string(1, u'0' + i % 5));
        }
    });
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&badReads] {
            for (int i = 0; i < kRounds; ++i) {
                HKEY hKey = nullptr;
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"T", 0, 0, &hKey) != ERROR_SUCCESS) {
                    ++badReads;
                    continue;
                }
                DWORD value = 0;
                DWORD cb = sizeof value;
                DWORD type = 0;
                LONG result = RegQueryValueExW(hKey, u"a", nullptr, &type,
                                               reinterpret_cast<LPBYTE>(&value), &cb);
                // The writer stores only 1 to kRounds over the initial 0, so a larger value was
                // never written.
                if (result != ERROR_SUCCESS || type != REG_DWORD || cb != 4 || value > kRounds) {
                    ++badReads;
                }
                ce::EnumSubKeys(HKEY_LOCAL_MACHINE, u"T");
                RegCloseKey(hKey);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(ce::GetRegDword(HKEY_LOCAL_MACHINE, u"T", u"a"), DWORD(kRounds));
    ce::ClearRegistry();
}

}  // namespace
