// A small library for the loader tests: its DllMain logs each call, and
// refuses to attach while CE_TEST_MODULE_REFUSE is set. While
// CE_TEST_MODULE_DETACH_THREAD is set, its detach starts a thread that
// ends at once and logs how a bounded wait for that thread's end came out;
// while CE_TEST_MODULE_DETACH_LEAVES_THREAD is set, it leaves a thread
// behind in its code that returns once the named event "CeTestModuleGo"
// is set.
#include <stdlib.h>

#include <windows.h>

namespace {

DWORD WINAPI EndAtOnce(LPVOID pvDone)
{
    SetEvent(static_cast<HANDLE>(pvDone));
    return 0;
}

// The thread's routine has run to its last step before the wait begins.
void WaitForAThreadsEnd()
{
    HANDLE hDone = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE hThread = CreateThread(NULL, 0, EndAtOnce, hDone, 0, NULL);
    WaitForSingleObject(hDone, INFINITE);
    DWORD dwWait = WaitForSingleObject(hThread, 500);
    NKDbgPrintfW(u"test_module: thread end during detach %u\r\n", static_cast<unsigned>(dwWait));
    CloseHandle(hThread);
    CloseHandle(hDone);
}

DWORD WINAPI WaitForGo(LPVOID)
{
    HANDLE hGo = CreateEventW(NULL, TRUE, FALSE, u"CeTestModuleGo");
    WaitForSingleObject(hGo, INFINITE);
    CloseHandle(hGo);
    return 0;
}

}  // namespace

extern "C" BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    NKDbgPrintfW(u"test_module: DllMain %u\r\n", static_cast<unsigned>(dwReason));
    if (dwReason == DLL_PROCESS_DETACH && getenv("CE_TEST_MODULE_DETACH_THREAD")) {
        WaitForAThreadsEnd();
    }
    if (dwReason == DLL_PROCESS_DETACH && getenv("CE_TEST_MODULE_DETACH_LEAVES_THREAD")) {
        CloseHandle(CreateThread(NULL, 0, WaitForGo, NULL, 0, NULL));
    }
    if (dwReason == DLL_PROCESS_ATTACH) {
        if (getenv("CE_TEST_MODULE_REFUSE")) {
            return FALSE;
        }
        DisableThreadLibraryCalls(static_cast<HMODULE>(hInstance));
    }
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) LONG_PTR TestModuleAnswer()
{
    return 42;
}
