/*
 * Replaces the process's allocation functions so that calls to them bump one relaxed atomic
 * counter, which HeapAllocations reads. In ordinary builds malloc, calloc and realloc are defined
 * here over glibc's internal entry points, and operator new goes through that malloc; in sanitizer
 * builds operator new does the counting itself. Calls are counted, not live blocks: a free
 * subtracts nothing, and a failed call counts too.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_C_HEAP 0
#else
#define BENCH_COUNT_C_HEAP 1
#endif

namespace {
std::atomic<uint64_t> g_cAllocations{0};
}

namespace bench {
uint64_t HeapAllocations() { return g_cAllocations.load(std::memory_order_relaxed); }
bool CountsCHeap() { return BENCH_COUNT_C_HEAP != 0; }
}  // namespace bench

#if BENCH_COUNT_C_HEAP
// glibc's own entry points underneath; the program's definitions take the
// place of malloc for every library of the process.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t cb)
{
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(cb);
}

extern "C" void* calloc(size_t n, size_t cb)
{
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, cb);
}

extern "C" void* realloc(void* p, size_t cb)
{
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, cb);
}

// A new of zero bytes must still give a non-null pointer, so 0 is raised to 1.
void* operator new(size_t cb)
{
    void* p = malloc(cb ? cb : 1);  // counted there
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
#else
void* operator new(size_t cb)
{
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(cb ? cb : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
#endif

void* operator new[](size_t cb) { return operator new(cb); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size is not needed: free finds the block from the pointer alone.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
