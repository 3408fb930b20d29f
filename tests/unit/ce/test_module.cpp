// A small library for the loader tests: its DllMain logs each call, and
// refuses to attach while CE_TEST_MODULE_REFUSE is set.
#include <stdlib.h>

#include <windows.h>

extern "C" BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    NKDbgPrintfW(u"test_module: DllMain %u\r\n", static_cast<unsigned>(dwReason));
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
