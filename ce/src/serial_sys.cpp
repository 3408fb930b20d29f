// The serial driver's system call table with its counters and faults.
#include "serial_sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "object.h"

namespace ce::detail::serial {
namespace {

// Takes each file system call of the driver through the same steps: count it, ask the fault
// injector, then go to the kernel through g_sys. Restarting does this in a loop for open, read,
// write and ioctl and hides EINTR, real or injected; poll goes through once and hands EINTR to its
// caller. Eventfd signals and drains are counted but bypass both the table and the injector.
struct SysTable {
    int (*pfnOpen)(const char* pszPath, int flags);
    ssize_t (*pfnRead)(int fd, void* p, size_t cb);
    ssize_t (*pfnWrite)(int fd, const void* p, size_t cb);
    int (*pfnPoll)(struct pollfd* pFds, nfds_t nFds, int timeoutMs);
    int (*pfnIoctl)(int fd, unsigned long request, void* pArg);
};

// open and ioctl are variadic, so lambdas give them the fixed signatures of the table.
const SysTable g_sys = {
    [](const char* pszPath, int flags) { return ::open(pszPath, flags); },
    ::read,
    ::write,
    ::poll,
    [](int fd, unsigned long request, void* pArg) { return ::ioctl(fd, request, pArg); },
};

std::atomic<uint64_t> g_counts[static_cast<int>(SysCall::Count)];

// Counts the call; true (errno set) when a test has armed a fault for it.
bool Faulted(SysCall call, const char* pszOp)
{
    // Counted per attempt and before the fault check: a read interrupted twice before it succeeds
    // adds 3, and an injected failure adds 1 without reaching the kernel.
    g_counts[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
    DWORD dwError = 0;
    if (InjectedFault(pszOp, &dwError)) {
        errno = static_cast<int>(dwError);
        return true;
    }
    return false;
}

template <class F>
auto Restarting(SysCall call, const char* pszOp, F f) -> decltype(f())
{
    for (;;) {
        if (Faulted(call, pszOp)) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        auto result = f();
        // The result is tested first, because a successful call may leave an old EINTR in errno.
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace

int SysOpen(const char* pszPath, int flags)
{
    return Restarting(SysCall::Open, "sys.open", [&] { return g_sys.pfnOpen(pszPath, flags); });
}

ssize_t SysRead(int fd, void* p, size_t cb)
{
    return Restarting(SysCall::Read, "sys.read", [&] { return g_sys.pfnRead(fd, p, cb); });
}

ssize_t SysWrite(int fd, const void* p, size_t cb)
{
    return Restarting(SysCall::Write, "sys.write", [&] { return g_sys.pfnWrite(fd, p, cb); });
}

int SysPoll(struct pollfd* pFds, unsigned nFds, int timeoutMs)
{
    // An injected EINTR reaches WaitFor this way and is reported there as Own.
    if (Faulted(SysCall::Poll, "sys.poll")) {
        return -1;
    }
    return g_sys.pfnPoll(pFds, nFds, timeoutMs);
}

int SysIoctl(int fd, unsigned long request, void* pArg)
{
    return Restarting(SysCall::Ioctl, "sys.ioctl", [&] { return g_sys.pfnIoctl(fd, request, pArg); });
}

void SysSignalEventfd(int fd)
{
    g_counts[static_cast<int>(SysCall::Eventfd)].fetch_add(1, std::memory_order_relaxed);
    // Fails only when the counter would overflow, and then it is readable
    // already.
    [[maybe_unused]] int r = ::eventfd_write(fd, 1);
}

void SysDrainEventfd(int fd)
{
    g_counts[static_cast<int>(SysCall::Eventfd)].fetch_add(1, std::memory_order_relaxed);
    eventfd_t value = 0;
    // Unless the eventfd was made as a semaphore, one read takes the whole count, so several
    // signals collapse into one wake-up.
    [[maybe_unused]] int r = ::eventfd_read(fd, &value);
}

uint64_t SysCallCount(SysCall call)
{
    return g_counts[static_cast<int>(call)].load(std::memory_order_relaxed);
}

}  // namespace ce::detail::serial
