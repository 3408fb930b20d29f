// Fault injection and the journal.
#include <functional>

#include "platform_fixture.h"

namespace {

using FaultTest = PlatformTest;

TEST_F(FaultTest, NthCallFailsAndOnlyThatOne)
{
    // Counting starts when the fault is armed, so the second CreateEventW from here on is the one
    // that fails.
    ce::test::FailCall("CreateEventW", 2, ERROR_OUTOFMEMORY);
    ScopedHandle first(CreateEventW(NULL, TRUE, FALSE, u"QzvFaultFirst"));
    EXPECT_NE(first.get(), nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(NULL, TRUE, FALSE, u"QzvFaultSecond"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
    // Without side effects: the name was not created.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvFaultSecond"), nullptr);
    // The third call succeeds because the fault is used up once it has fired.
    ScopedHandle third(CreateEventW(NULL, TRUE, FALSE, u"QzvFaultThird"));
    EXPECT_NE(third.get(), nullptr);
}

TEST_F(FaultTest, SeveralFaultsOnOneOperationCountIndependently)
{
    // Both faults are armed before the first call, and each counts every LocalAlloc from there:
    // calls 1 and 3 fail, 2 and 4 succeed. The failed first call counts too, otherwise the second
    // fault would strike at call 4.
    ce::test::FailCall("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    ce::test::FailCall("LocalAlloc", 3, ERROR_OUTOFMEMORY);
    EXPECT_EQ(LocalAlloc(LPTR, 4), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    void* p = LocalAlloc(LPTR, 4);
    EXPECT_NE(p, nullptr);
    LocalFree(p);
    EXPECT_EQ(LocalAlloc(LPTR, 4), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
    p = LocalAlloc(LPTR, 4);
    EXPECT_NE(p, nullptr);
    LocalFree(p);
}

// Arms a fault for the very next call twice and disarms it in two ways, by ClearFaults and by
// ResetPlatform. A fault left behind would make the following CreateEventW return null.
TEST_F(FaultTest, ClearFaultsAndResetDisarm)
{
    ce::test::FailCall("CreateEventW", 1, ERROR_OUTOFMEMORY);
    ce::test::ClearFaults();
    ScopedHandle a(CreateEventW(NULL, TRUE, FALSE, NULL));
    EXPECT_NE(a.get(), nullptr);
    ce::test::FailCall("CreateEventW", 1, ERROR_OUTOFMEMORY);
    ce::test::ResetPlatform();
    ScopedHandle b(CreateEventW(NULL, TRUE, FALSE, NULL));
    EXPECT_NE(b.get(), nullptr);
}

TEST_F(FaultTest, EachOperationFailsWithItsFailureValue)
{
    // Created before any fault is armed. It starts unsignalled with data 0, and the end of the
    // test checks that it still is.
    ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, u"QzvFaultTarget"));
    const DWORD kError = 0x1234;
    // Each row calls its operation so that a failure shows as that function's own failure value:
    // null, FALSE, 0, WAIT_FAILED or INVALID_HANDLE_VALUE. SetEvent appears twice because a fault
    // armed under either "EventModify" or "SetEvent" stops it.
    struct Case {
        const char* op;
        // A std::function, because some of the lambdas capture the event and could not become
        // plain function pointers.
        std::function<bool()> failed;  // called with the fault armed
    } cases[] = {
        {"CreateEventW", [] { return CreateEventW(NULL, TRUE, FALSE, NULL) == NULL; }},
        {"OpenEventW",
         [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QzvFaultTarget") == NULL; }},
        {"EventModify", [&] { return !SetEvent(event.get()); }},
        {"SetEvent", [&] { return !SetEvent(event.get()); }},
        {"PulseEvent", [&] { return !PulseEvent(event.get()); }},
        {"ResetEvent", [&] { return !ResetEvent(event.get()); }},
        {"GetEventData", [&] { return GetEventData(event.get()) == 0; }},
        {"SetEventData", [&] { return !SetEventData(event.get(), 5); }},
        {"WaitForSingleObject", [&] { return WaitForSingleObject(event.get(), 0) == WAIT_FAILED; }},
        {"CreateThread",
         [] {
             return CreateThread(NULL, 0, [](LPVOID) -> DWORD { return 0; }, NULL, 0, NULL) ==
                    NULL;
         }},
        {"CreateFileW",
         [] {
             return CreateFileW(u"x", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL) ==
                    INVALID_HANDLE_VALUE;
         }},
        {"LocalAlloc", [] { return LocalAlloc(LPTR, 1) == NULL; }},
        {"LoadLibraryW", [] { return LoadLibraryW(u"none.dll") == NULL; }},
        {"CeSetThreadPriority", [] { return !CeSetThreadPriority(NULL, 100); }},
        {"ReadFile", [] { DWORD cb; char c; return !ReadFile(NULL, &c, 1, &cb, NULL); }},
        {"WriteFile", [] { DWORD cb; return !WriteFile(NULL, "x", 1, &cb, NULL); }},
        {"DeviceIoControl", [] { return !DeviceIoControl(NULL, 1, NULL, 0, NULL, 0, NULL, NULL); }},
    };
    for (const Case& c : cases) {
        ce::test::FailCall(c.op, 1, kError);
        SetLastError(0);
        EXPECT_TRUE(c.failed()) << c.op;
        // Several rows pass a null handle or a file that was never created. Getting exactly the
        // armed error back shows that the fault is applied before such arguments are judged.
        EXPECT_EQ(GetLastError(), kError) << c.op;
        // Disarms whatever is left, so that one row cannot affect the next.
        ce::test::ClearFaults();
    }
    // The event was never changed by the failed calls.
    EXPECT_EQ(GetEventData(event.get()), 0u);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(FaultTest, FailedCloseLeavesTheHandleOpen)
{
    HANDLE h = CreateEventW(NULL, TRUE, FALSE, NULL);
    // The injected failure must stop the close before it touches the handle. SetEvent then still
    // works, and the second close succeeds because the fault was for one call only.
    ce::test::FailCall("CloseHandle", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_TRUE(SetEvent(h));
    EXPECT_TRUE(CloseHandle(h));
}

using JournalTest = PlatformTest;

// Of three creations only the middle one falls between start and stop. Stopping keeps the entries
// for reading, and starting again drops them.
TEST_F(JournalTest, RecordsNothingUntilStartedAndClearsOnStart)
{
    ScopedHandle before(CreateEventW(NULL, TRUE, FALSE, NULL));
    EXPECT_TRUE(ce::test::Journal().empty());
    ce::test::StartJournal();
    ScopedHandle during(CreateEventW(NULL, TRUE, FALSE, NULL));
    ce::test::StopJournal();
    ScopedHandle after(CreateEventW(NULL, TRUE, FALSE, NULL));
    EXPECT_EQ(ce::test::Journal().size(), 1u);
    ce::test::StartJournal();
    EXPECT_TRUE(ce::test::Journal().empty());
}

TEST_F(JournalTest, EntriesOfTheCoreOperations)
{
    ce::test::StartJournal();
    HANDLE named = CreateEventW(NULL, TRUE, FALSE, u"QzvJournal");
    HANDLE anonymous = CreateEventW(NULL, FALSE, FALSE, NULL);
    SetEvent(named);
    ResetEvent(named);
    PulseEvent(anonymous);
    SetEventData(named, 3);
    // The event was reset above, so this wait runs into its timeout of 5. It is recorded all the
    // same, with the timeout as the last argument.
    WaitForSingleObject(named, 5);
    WaitForSingleObject(anonymous, 0);
    CloseHandle(named);
    // Stopped before the anonymous event is closed, so that close is not among the entries.
    ce::test::StopJournal();
    CloseHandle(anonymous);

    auto journal = ce::test::Journal();
    // Two creations, three state changes, one data call, two waits and one close make nine.
    ASSERT_EQ(journal.size(), 9u);
    // Operation and arguments are compared as pairs, without the time stamp, which differs from
    // run to run.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& entry : journal) {
        got.emplace_back(entry.op, entry.args);
    }
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"CreateEventW", "QzvJournal manual=1"}));
    // A dash stands for an event without a name.
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"CreateEventW", "- manual=0"}));
    // SetEvent, ResetEvent and PulseEvent are all recorded as EventModify, with the action as the
    // first word.
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"EventModify", "SET QzvJournal"}));
    EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"EventModify", "RESET QzvJournal"}));
    EXPECT_EQ(got[4].first, "EventModify");
    // An unnamed event is shown by a hex value that the test cannot predict, so only the prefix is
    // compared. rfind with position 0 looks at the start of the string and nowhere else.
    EXPECT_EQ(got[4].second.rfind("PULSE 0x", 0), 0u) << got[4].second;
    EXPECT_EQ(got[5], (std::pair<std::string, std::string>{"SetEventData", "QzvJournal 3"}));
    EXPECT_EQ(got[6], (std::pair<std::string, std::string>{"WaitForSingleObject", "QzvJournal 5"}));
    // The same unpredictable value comes first here, so only the ending with the timeout is
    // checked.
    EXPECT_EQ(got[7].second.substr(got[7].second.size() - 2), " 0");
    EXPECT_EQ(got[8], (std::pair<std::string, std::string>{"CloseHandle", "QzvJournal"}));
    for (size_t i = 1; i < journal.size(); ++i) {
        // Equal stamps are allowed, since two calls can fall within one tick of the clock.
        EXPECT_GE(journal[i].usec, journal[i - 1].usec);
    }
    // The set, the reset and the pulse.
    EXPECT_EQ(ce::test::Journal("EventModify").size(), 3u);
}

}  // namespace
