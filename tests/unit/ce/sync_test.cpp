// Critical sections, interlocked operations, ticks, Sleep, the local heap
// and the UTF conversions.
#include <atomic>
#include <vector>

#include "platform_fixture.h"

namespace {

using SyncTest = PlatformTest;

// Exercises the locking, atomic, timing, memory and text functions, partly from several threads at
// once. The lock tests record an order or a total that comes out right only if threads exclude
// each other. The interlocked test walks one value through a chain of calls, so each expectation
// depends on the call before. The tick tests shift the counter by an offset that a platform reset
// removes, and the text tests run tables through the converters without the fixture.
TEST_F(SyncTest, CriticalSectionIsReentrantAndExcludesOtherThreads)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    std::vector<std::string> order;  // written only under cs

    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner enters again without blocking
    std::atomic<bool> started{false};
    std::thread other([&] {
        started.store(true);
        EnterCriticalSection(&cs);
        order.push_back("other");
        LeaveCriticalSection(&cs);
    });
    // The flag is raised just before the other thread's enter, so it may not be blocked yet. The
    // order holds either way, because this thread still owns the section twice.
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    order.push_back("owner, inner");
    // Ownership drops from two to one, so the other thread stays shut out until the second leave.
    LeaveCriticalSection(&cs);
    order.push_back("owner, outer");  // still held once
    LeaveCriticalSection(&cs);
    other.join();
    DeleteCriticalSection(&cs);
    EXPECT_EQ(order, (std::vector<std::string>{"owner, inner", "owner, outer", "other"}));
    EXPECT_EQ(cs.pImpl, nullptr);
}

TEST_F(SyncTest, CriticalSectionSerialisesUpdates)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // A plain variable with the section as its only protection: a lost update would leave the
    // total below 4 * 10000.
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&cs);
                ++total;
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    DeleteCriticalSection(&cs);
    EXPECT_EQ(total, 40000);
}

TEST_F(SyncTest, InterlockedOperationsReturnTheDocumentedValues)
{
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    // Increment and decrement return the new value, while the exchange functions return the old
    // one. The value goes 5, 6, 5, 9, 12.
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(value, 12);
    // The new value comes before the comparand. The earlier value is returned whether or not the
    // swap happens, so a caller detects success by comparing the result with the comparand.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);

    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    // p holds &b by now, so comparing with &a must leave it alone; the next call names &b and
    // swaps.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);  // no match
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
    EXPECT_EQ(p, &a);
}

TEST_F(SyncTest, InterlockedIncrementIsAtomicAcrossThreads)
{
    LONG volatile counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 40000);
}

TEST_F(SyncTest, TickOffsetShiftsTheCounter)
{
    DWORD dwBefore = GetTickCount();
    ce::test::SetTickOffset(0x80000000u);
    // Taking the offset off again in unsigned arithmetic gives a tick comparable with dwBefore,
    // even if the shifted counter wrapped. The 10000 ms margin allows for a slow machine.
    DWORD dwShifted = GetTickCount() - 0x80000000u;
    EXPECT_LT(dwShifted - dwBefore, 10000u);
    ce::test::ResetPlatform();
    EXPECT_LT(GetTickCount() - dwBefore, 10000u);
}

TEST_F(SyncTest, TickCounterWrapsAndDifferencesStayRight)
{
    // Put the counter 50 ms before its wrap and let it pass.
    ce::test::SetTickOffset(0u - GetTickCount() - 50u);
    DWORD dwBefore = GetTickCount();
    // Before the wrap the counter is near 0xFFFFFFCE, so a value in the lower half means that it
    // has passed zero.
    ASSERT_TRUE(WaitUntil([] { return GetTickCount() < 0x80000000u; }));
    DWORD dwAfter = GetTickCount();
    EXPECT_GT(dwBefore, 0xF0000000u);
    // For example, 0x0000000A - 0xFFFFFFCE is 60 in 32-bit arithmetic: 50 ms up to the wrap and 10
    // after it.
    EXPECT_LT(dwAfter - dwBefore, 10000u);  // unsigned difference across the wrap
}

TEST_F(SyncTest, FastSleepRecordsWithoutBlocking)
{
    ce::test::SetFastSleep(true);
    ce::test::StartJournal();
    Sleep(2500);
    Sleep(150);
    auto sleeps = ce::test::Journal("Sleep");
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0].args, "2500");
    EXPECT_EQ(sleeps[1].args, "150");
}

TEST_F(SyncTest, RealSleepLastsAtLeastItsDuration)
{
    auto start = std::chrono::steady_clock::now();
    Sleep(15);
    // Only a lower bound is checked, as the scheduler may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

TEST_F(SyncTest, LocalAllocZeroesOnRequestAndLocalFreeReturnsNull)
{
    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(p[i], 0) << i;
    }
    EXPECT_EQ(LocalFree(p), nullptr);
    // A zero-byte request still yields a real pointer, which has to be freed like any other.
    void* pEmpty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(pEmpty, nullptr);
    EXPECT_EQ(LocalFree(pEmpty), nullptr);
    EXPECT_EQ(LocalFree(NULL), nullptr);
    EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(UtfTest, ConversionsRoundTripAndReplaceBadInput)
{
    struct Case {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"COM2:", "COM2:"},
        {u"\u00e9", "\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    // Each pair is converted both ways. The last one is a surrogate pair in UTF-16 and four bytes
    // in UTF-8.
    for (const Case& c : cases) {
        EXPECT_EQ(ce::ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(ce::ToUtf16(c.utf8), c.utf16);
    }
    EXPECT_EQ(ce::ToUtf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");  // lone surrogate
    EXPECT_EQ(ce::ToUtf8(static_cast<const WCHAR*>(nullptr)), "");
    struct Bad {
        std::string utf8;
        std::u16string utf16;
    } bad[] = {
        {"\xff", u"\uFFFD"},
        {"\xc3", u"\uFFFD"},                      // cut short
        {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"a\x80z", u"a\uFFFDz"},
    };
    // Checked one way only, since a replacement loses the original bytes. Both bytes of the
    // overlong form and all three of the encoded surrogate get their own U+FFFD, and in the last
    // row the z after the bad byte survives.
    for (const Bad& b : bad) {
        EXPECT_EQ(ce::ToUtf16(b.utf8), b.utf16);
    }
}

}  // namespace
