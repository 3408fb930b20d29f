// Dynamic libraries. LoadLibraryW calls the module's DllMain with
// DLL_PROCESS_ATTACH after loading, FreeLibrary with DLL_PROCESS_DETACH
// before unloading, as the target's loader does. Both hold the loader lock
// across DllMain, and every thread's exit takes it: a thread whose routine
// returns while a DllMain runs elsewhere is not ended (its handle not
// signalled) until that DllMain has returned.
#pragma once

#include "ce/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

HMODULE LoadLibraryW(LPCWSTR pszLibrary);
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR pszProcName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszProcName);
BOOL FreeLibrary(HMODULE hModule);

typedef BOOL(WINAPI* PFN_DLLMAIN)(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved);

// Called by a library's start-up code (its ELF constructor) to name the
// entry routine that the loader calls; a library without one gets no calls.
void CeRegisterDllMain(PFN_DLLMAIN pfnDllMain, const void* pAddressInModule);

#ifdef __cplusplus
}
#endif
