// The platform loader on dlopen. A library's start-up code registers its
// DllMain from its ELF constructor, inside dlopen; registrations are keyed
// by the module's file name as the dynamic linker knows it, which is also
// what dlinfo reports for the handle dlopen returns. Its mutex is the
// loader lock (platform_internal.h): held across every DllMain call, and
// taken by exiting threads.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "ce/host/devices.h"
#include "ce/host/loader.h"
#include "ce/host/testing.h"
#include "platform_internal.h"

namespace ce {
namespace {

// How long the unload waits for threads still in the library's routines.
constexpr DWORD kUnmapWait = 5000;

struct Module {
    std::string fileName;
    PFN_DLLMAIN pfnDllMain = nullptr;
    unsigned references = 0;
};

struct Loader {
    // The loader lock. Recursive: a DllMain may load or free libraries on
    // its own thread.
    std::recursive_mutex mutex;
    std::map<std::string, PFN_DLLMAIN> entries;  // file name -> DllMain
    std::map<void*, Module> modules;              // dlopen handle -> module
    std::string directory;
};

Loader& TheLoader()
{
    static Loader* loader = new Loader;
    return *loader;
}

const bool g_resetRegistered =
    detail::RegisterResetHook([] { SetLibraryDirectory(std::string()); });

std::string DirectoryOfThisLibrary()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&DirectoryOfThisLibrary), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            return path.substr(0, slash);
        }
    }
    return ".";
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Lower(std::string text)
{
    for (char& ch : text) {
        ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return text;
}

// The host file for a library name; empty when there is none.
std::string FindLibrary(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return IsFile(name) ? name : std::string();
    }
    // "\Windows\foo.dll" names the same library as "foo.dll".
    size_t backslash = name.rfind('\\');
    std::string base = backslash == std::string::npos ? name : name.substr(backslash + 1);
    std::string dir = LibraryDirectory();
    std::string candidates[] = {base, Lower(base), "", ""};
    std::string lower = Lower(base);
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) {
        candidates[2] = "lib" + base.substr(0, base.size() - 4) + ".so";
        candidates[3] = "lib" + lower.substr(0, lower.size() - 4) + ".so";
    }
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && IsFile(dir + "/" + candidate)) {
            return dir + "/" + candidate;
        }
    }
    return {};
}

std::string LinkedName(void* pHandle)
{
    struct link_map* pMap = nullptr;
    if (dlinfo(pHandle, RTLD_DI_LINKMAP, &pMap) != 0 || !pMap || !pMap->l_name) {
        return {};
    }
    return pMap->l_name;
}

}  // namespace

namespace detail {
std::recursive_mutex& LoaderLock()
{
    return TheLoader().mutex;
}
}  // namespace detail

namespace test {
void RunUnderLoaderLock(const std::function<void()>& fn)
{
    std::lock_guard<std::recursive_mutex> lock(TheLoader().mutex);
    fn();
}
}  // namespace test

void SetLibraryDirectory(const std::string& hostDirectory)
{
    std::lock_guard<std::recursive_mutex> lock(TheLoader().mutex);
    TheLoader().directory = hostDirectory;
}

std::string LibraryDirectory()
{
    {
        std::lock_guard<std::recursive_mutex> lock(TheLoader().mutex);
        if (!TheLoader().directory.empty()) {
            return TheLoader().directory;
        }
    }
    const char* env = std::getenv("QZV_LIB_DIR");
    return env && *env ? std::string(env) : DirectoryOfThisLibrary();
}

}  // namespace ce

using namespace ce;
using namespace ce::detail;

extern "C" void CeRegisterDllMain(PFN_DLLMAIN pfnDllMain, const void* pAddressInModule)
{
    Dl_info info;
    if (!pfnDllMain || !dladdr(pAddressInModule, &info) || !info.dli_fname) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(TheLoader().mutex);
    TheLoader().entries[info.dli_fname] = pfnDllMain;
}

extern "C" HMODULE LoadLibraryW(LPCWSTR pszLibrary)
{
    DWORD dwError = 0;
    if (InjectedFault("LoadLibraryW", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    if (!pszLibrary || !*pszLibrary) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::string path = FindLibrary(ToUtf8(pszLibrary));
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> lock(loader.mutex);
    void* pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!pHandle) {
        NKDbgPrintfW(u"LoadLibraryW: %hs\r\n", dlerror());
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    Module& module = loader.modules[pHandle];
    if (module.references++ > 0) {
        dlclose(pHandle);  // one dlopen reference per module is enough
        return static_cast<HMODULE>(pHandle);
    }
    module.fileName = LinkedName(pHandle);
    auto entry = loader.entries.find(module.fileName);
    module.pfnDllMain = entry == loader.entries.end() ? nullptr : entry->second;
    if (module.pfnDllMain && !module.pfnDllMain(pHandle, DLL_PROCESS_ATTACH, nullptr)) {
        loader.modules.erase(pHandle);
        dlclose(pHandle);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return NULL;
    }
    return static_cast<HMODULE>(pHandle);
}

extern "C" BOOL FreeLibrary(HMODULE hModule)
{
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> lock(loader.mutex);
    auto it = loader.modules.find(hModule);
    if (it == loader.modules.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--it->second.references > 0) {
        return TRUE;
    }
    Module module = it->second;
    loader.modules.erase(it);
    if (module.pfnDllMain) {
        module.pfnDllMain(hModule, DLL_PROCESS_DETACH, nullptr);
    }
    // A thread still running a routine of the library would go on in code
    // that is gone; the target would fault there. Here the library's code
    // stays mapped and the loader says so, for tests to see.
    const size_t cInside = AwaitRoutinesOutside(
        [&module](const void* pRoutine) {
            Dl_info info;
            return dladdr(pRoutine, &info) != 0 && info.dli_fname != nullptr &&
                   module.fileName == info.dli_fname;
        },
        kUnmapWait);
    if (cInside != 0) {
        NKDbgPrintfW(u"FreeLibrary: %u threads still run in %hs after its DllMain; left mapped\r\n",
                     static_cast<unsigned>(cInside), module.fileName.c_str());
        return TRUE;
    }
    // The registration stays: a library that dlclose really unloads
    // registers again when it is loaded again, one that stays mapped keeps
    // a valid entry.
    dlclose(hModule);
    return TRUE;
}

extern "C" FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszProcName)
{
    {
        std::lock_guard<std::recursive_mutex> lock(TheLoader().mutex);
        if (!pszProcName || TheLoader().modules.count(hModule) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    void* pSymbol = dlsym(hModule, pszProcName);
    if (!pSymbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(pSymbol);
}

extern "C" FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR pszProcName)
{
    if (!pszProcName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return GetProcAddress(hModule, ToUtf8(pszProcName).c_str());
}

extern "C" BOOL DisableThreadLibraryCalls(HMODULE hModule)
{
    // There are no thread notifications to turn off; the call is recorded
    // so that tests can see the module asked.
    if (JournalOn()) {
        JournalRecord("DisableThreadLibraryCalls", HandleText(hModule));
    }
    return TRUE;
}
