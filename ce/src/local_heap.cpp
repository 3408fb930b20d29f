// The local heap: fixed blocks from the C heap.
#include <cstdlib>

#include "object.h"

using namespace ce::detail;

extern "C" HLOCAL LocalAlloc(UINT uFlags, size_t cbBytes)
{
    DWORD dwError = 0;
    if (InjectedFault("LocalAlloc", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    if ((uFlags & ~LPTR) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);  // only fixed blocks exist here
        return NULL;
    }
    size_t cb = cbBytes ? cbBytes : 1;  // a zero-byte block is still a distinct block
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, cb) : std::malloc(cb);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return p;
}

extern "C" HLOCAL LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return NULL;
}
