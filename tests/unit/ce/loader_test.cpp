// The loader: library look-up, DllMain calls and reference counts.
#include <stdlib.h>

#include <future>

#include "platform_fixture.h"

namespace {

// Loads and frees the small test module through the public loader calls, and judges the loader by
// what the module leaves behind: the debug lines its DllMain prints, the journal, the return
// values and the last error. SetUp resets the platform first and then sets the module's directory,
// so that bare names can be looked up there. Environment variables switch the module's behaviour;
// its DllMain reads them at the time of the call, so a test sets one before the load or free it
// concerns and unsets it afterwards.
class LoaderTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ce::SetLibraryDirectory(CE_TEST_MODULE_DIR);
    }
};

// The number is the reason DllMain was called with: DLL_PROCESS_ATTACH is 1, DLL_PROCESS_DETACH is
// 0. Both texts must match the module's NKDbgPrintfW format to the last character, line end
// included.
const std::string kAttach = "test_module: DllMain 1\r\n";
const std::string kDetach = "test_module: DllMain 0\r\n";

TEST_F(LoaderTest, AttachOnFirstLoadDetachOnLastFree)
{
    ce::DebugCapture capture;
    // Started before the load, because the module calls DisableThreadLibraryCalls from within its
    // attach.
    ce::test::StartJournal();
    HMODULE hFirst = LoadLibraryW(u"ce_test_module.dll");
    ASSERT_NE(hFirst, nullptr) << GetLastError();
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{kAttach});
    auto disabled = ce::test::Journal("DisableThreadLibraryCalls");
    ASSERT_EQ(disabled.size(), 1u);

    // The same name in another case must find the loaded module: the same handle, one more
    // reference and no second DllMain call.
    HMODULE hSecond = LoadLibraryW(u"CE_TEST_MODULE.DLL");
    EXPECT_EQ(hSecond, hFirst);
    EXPECT_EQ(capture.Count("DllMain"), 1u);

    FARPROC pfnAnswer = GetProcAddressW(hFirst, u"TestModuleAnswer");
    ASSERT_NE(pfnAnswer, nullptr);
    EXPECT_EQ(pfnAnswer(), 42);
    EXPECT_EQ(GetProcAddress(hFirst, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    // This free takes the references from 2 to 1, so no detach is logged; the next one reaches 0
    // and detaches, and a third finds the handle no longer valid.
    EXPECT_TRUE(FreeLibrary(hSecond));
    EXPECT_EQ(capture.Count("DllMain"), 1u);
    EXPECT_TRUE(FreeLibrary(hFirst));
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{kAttach, kDetach}));
    EXPECT_FALSE(FreeLibrary(hFirst));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(LoaderTest, ReloadAttachesAgain)
{
    ce::DebugCapture capture;
    for (int round = 0; round < 2; ++round) {
        HMODULE h = LoadLibraryW(CE_TEST_MODULE_PATH_W);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(FreeLibrary(h));
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{kAttach, kDetach, kAttach, kDetach}));
}

// The loader lock is held across DllMain and taken by a thread's exit: a
// thread that ends while a detach runs is not seen ended (its handle not
// signalled) until the detach has returned, as on the target.
TEST_F(LoaderTest, ThreadEndWaitsForTheDllMainThatRuns)
{
    ce::DebugCapture capture;
    HMODULE h = LoadLibraryW(CE_TEST_MODULE_PATH_W);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(setenv("CE_TEST_MODULE_DETACH_THREAD", "1", 1), 0);
    const size_t threadsBefore = ce::test::RunningThreadCount();
    EXPECT_TRUE(FreeLibrary(h));
    unsetenv("CE_TEST_MODULE_DETACH_THREAD");
    // 258 is WAIT_TIMEOUT: the thread had already set its event, yet its handle stayed unsignalled
    // for the 500 ms that DllMain waited.
    EXPECT_EQ(capture.Count("test_module: thread end during detach 258\r\n"), 1u);
    // Once the detach has returned, the thread ends.
    EXPECT_TRUE(qzv::test::WaitUntil(
        [threadsBefore] { return ce::test::RunningThreadCount() <= threadsBefore; }));
}

// A library whose DllMain leaves a thread running in its code is not
// unmapped under that thread: the unload waits for the routine's return.
TEST_F(LoaderTest, UnloadWaitsForARoutineStillRunningInTheLibrary)
{
    ce::DebugCapture capture;
    // The module's thread opens this same event by name. It is manual-reset, so once set it stays
    // set.
    HANDLE hGo = CreateEventW(NULL, TRUE, FALSE, u"CeTestModuleGo");
    HMODULE h = LoadLibraryW(CE_TEST_MODULE_PATH_W);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(setenv("CE_TEST_MODULE_DETACH_LEAVES_THREAD", "1", 1), 0);
    // Freed on another thread, since the call blocks until this one sets the event.
    std::future<BOOL> freed = std::async(std::launch::async, [h] { return FreeLibrary(h); });
    // A waiter on the event shows that the routine is running in the library; only then does a
    // pending free prove anything.
    ASSERT_TRUE(ce::test::WaitForEventWaiters(hGo, 1, 10000));
    EXPECT_EQ(freed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    SetEvent(hGo);
    ASSERT_EQ(freed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    unsetenv("CE_TEST_MODULE_DETACH_LEAVES_THREAD");
    EXPECT_TRUE(freed.get());
    EXPECT_EQ(capture.Count("left mapped"), 0u);
    CloseHandle(hGo);
}

TEST_F(LoaderTest, RefusedAttachFailsTheLoad)
{
    ce::DebugCapture capture;
    ASSERT_EQ(setenv("CE_TEST_MODULE_REFUSE", "1", 1), 0);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"ce_test_module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    unsetenv("CE_TEST_MODULE_REFUSE");
    // DllMain logs before it refuses, hence the one attach line.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{kAttach});  // no detach after a refusal

    HMODULE h = LoadLibraryW(u"ce_test_module.dll");
    ASSERT_NE(h, nullptr);
    // One attach from the refused load and one from this: the refusal left no loaded module whose
    // count could simply be raised.
    EXPECT_EQ(capture.Count("DllMain 1"), 2u);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(LoaderTest, MissingLibrariesAndBadArguments)
{
    struct Case {
        const WCHAR* name;
        DWORD dwError;
    } cases[] = {
        {u"no_such_library.dll", ERROR_MOD_NOT_FOUND},
        {u"/nonexistent/libx.so", ERROR_MOD_NOT_FOUND},
        {u"", ERROR_INVALID_PARAMETER},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by the case before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.dwError);
    }
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "x"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(LoaderTest, LibraryDirectoryDefaultsToThePlatformLibrarysFolder)
{
    const char* pOld = getenv("QZV_LIB_DIR");
    // Copied because changing the environment may invalidate the pointer getenv gave; after this
    // pOld only tells whether the variable was set.
    std::string old = pOld ? pOld : "";
    unsetenv("QZV_LIB_DIR");
    ce::SetLibraryDirectory("");
    EXPECT_EQ(ce::LibraryDirectory(), CE_TEST_MODULE_DIR);  // both are built into lib/
    setenv("QZV_LIB_DIR", "/opt/qzv-lib", 1);
    EXPECT_EQ(ce::LibraryDirectory(), "/opt/qzv-lib");
    // The variable is still set here, so this shows that an explicit directory wins over it.
    ce::SetLibraryDirectory("/elsewhere");
    EXPECT_EQ(ce::LibraryDirectory(), "/elsewhere");
    if (pOld) {
        setenv("QZV_LIB_DIR", old.c_str(), 1);
    } else {
        unsetenv("QZV_LIB_DIR");
    }
}

}  // namespace
