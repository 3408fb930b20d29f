// Start-up code linked into a driver library, in the role of the target's
// run-time start-up: it names the library's DllMain to the platform loader,
// which calls it after loading and before unloading.
#include <windows.h>

extern "C" BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved);

namespace {
__attribute__((constructor)) void RegisterEntry()
{
    CeRegisterDllMain(&DllMain, reinterpret_cast<const void*>(&RegisterEntry));
}
}  // namespace
