// Reuse of ended threads (a test control): a routine started after another
// has ended runs on its pthread, yet starts as it would on a new thread.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform_fixture.h"
#include "support/process_threads.h"

namespace {

using ThreadReuseTest = PlatformTest;

// What one routine found at its start, and the last error and priority it
// leaves behind.
struct Seen {
    pthread_t self{};
    DWORD dwId = 0;
    DWORD dwLastError = 0xFFFFFFFF;
    int nice = -100;
    HANDLE hGo = NULL;  // waited for before the routine returns, when set
};

DWORD Record(LPVOID pParameter)
{
    auto* pSeen = static_cast<Seen*>(pParameter);
    pSeen->self = pthread_self();
    pSeen->dwId = GetCurrentThreadId();
    pSeen->dwLastError = GetLastError();
    errno = 0;
    pSeen->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (pSeen->hGo != NULL) {
        WaitForSingleObject(pSeen->hGo, INFINITE);
    }
    SetLastError(ERROR_INVALID_NAME);
    return 7;
}

// Runs Record on a new platform thread to its end; the thread's id.
DWORD RunToEnd(Seen* pSeen, int nPriority = -1)
{
    DWORD dwId = 0;
    ScopedHandle thread(CreateThread(NULL, 0, Record, pSeen, 0, &dwId));
    EXPECT_NE(thread.get(), nullptr);
    if (nPriority >= 0) {
        EXPECT_TRUE(CeSetThreadPriority(thread.get(), nPriority));
    }
    if (pSeen->hGo != NULL) {
        SetEvent(pSeen->hGo);
    }
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD dwExit = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &dwExit));
    EXPECT_EQ(dwExit, 7u);
    return dwId;
}

// The process's threads once one platform thread has come and gone: a
// sanitizer's runtime starts a thread of its own with the first one, which
// stays. Counted while the thread runs, then less that thread once it has
// gone.
size_t ThreadsAfterAFirstThread()
{
    ScopedHandle go(CreateEventW(NULL, TRUE, FALSE, NULL));
    Seen first;
    first.hGo = go.get();
    ScopedHandle thread(CreateThread(NULL, 0, Record, &first, 0, NULL));
    EXPECT_NE(thread.get(), nullptr);
    EXPECT_TRUE(ce::test::WaitForEventWaiters(go.get(), 1, 10000));
    const size_t withIt = qzv::test::ProcessThreads();
    SetEvent(go.get());
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(WaitUntil([withIt] { return qzv::test::ProcessThreads() < withIt; }));
    return withIt - 1;
}

TEST_F(ThreadReuseTest, ARoutineAfterAnEndedOneRunsOnItsThreadAsOnANewOne)
{
    ce::test::SetThreadReuse(true);
    Seen first;
    Seen second;
    const DWORD dwFirstId = RunToEnd(&first);
    const DWORD dwSecondId = RunToEnd(&second);
    EXPECT_TRUE(pthread_equal(first.self, second.self)) << "the ended thread was not reused";
    EXPECT_NE(dwSecondId, dwFirstId);
    EXPECT_EQ(second.dwId, dwSecondId);
    EXPECT_EQ(second.dwLastError, 0u) << "the last error of the routine before";
    EXPECT_EQ(second.nice, 0);
}

TEST_F(ThreadReuseTest, WithoutReuseAnEndedThreadLeavesNothingBehind)
{
    // Threads of earlier tests are let go first.
    ASSERT_TRUE(WaitUntil([] { return ce::test::RunningThreadCount() == 0; }));
    const size_t threadsBefore = ThreadsAfterAFirstThread();
    Seen one;
    RunToEnd(&one);
    EXPECT_TRUE(WaitUntil([] { return ce::test::RunningThreadCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return qzv::test::ProcessThreads() <= threadsBefore; }));
}

TEST_F(ThreadReuseTest, AReusedThreadStartsAtNormalPriority)
{
    ce::test::SetThreadReuse(true);
    ScopedHandle go(CreateEventW(NULL, TRUE, FALSE, NULL));
    Seen lowered;
    lowered.hGo = go.get();
    RunToEnd(&lowered, 255);  // nice 19 while it waits
    Seen next;
    RunToEnd(&next);
    EXPECT_EQ(next.nice, 0);
}

TEST_F(ThreadReuseTest, RunningThreadsAreCountedUntilTheyEnd)
{
    // A thread of an earlier test may not have ended quite yet.
    ASSERT_TRUE(WaitUntil([] { return ce::test::RunningThreadCount() == 0; }));
    ce::test::SetThreadReuse(true);
    ScopedHandle go(CreateEventW(NULL, TRUE, FALSE, NULL));
    Seen waiting;
    waiting.hGo = go.get();
    ScopedHandle thread(CreateThread(NULL, 0, Record, &waiting, 0, NULL));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(ce::test::RunningThreadCount(), 1u);
    ASSERT_TRUE(ce::test::WaitForEventWaiters(go.get(), 1, 10000));
    EXPECT_EQ(ce::test::RunningThreadCount(), 1u);
    SetEvent(go.get());
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(WaitUntil([] { return ce::test::RunningThreadCount() == 0; }));
}

TEST_F(ThreadReuseTest, TurningReuseOffEndsTheParkedThreads)
{
    ASSERT_TRUE(WaitUntil([] { return ce::test::RunningThreadCount() == 0; }));
    const size_t threadsBefore = ThreadsAfterAFirstThread();
    ce::test::SetThreadReuse(true);
    Seen one;
    RunToEnd(&one);
    ASSERT_TRUE(WaitUntil([] { return ce::test::RunningThreadCount() == 0; }));
    ce::test::SetThreadReuse(false);
    EXPECT_TRUE(WaitUntil([&] { return qzv::test::ProcessThreads() <= threadsBefore; }));
}

}  // namespace
