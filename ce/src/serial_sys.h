// The system calls under the serial driver. Each goes through one table of
// function pointers, is counted, and can be made to fail by the platform's
// fault injection ("sys.open", "sys.read", "sys.write", "sys.poll",
// "sys.ioctl"; the error armed is the errno). Interrupted calls are
// repeated here, except poll, whose caller recomputes its time-out.
// The eventfd writes and reads that wake blocked calls are counted too
// ("sys.eventfd"), but cannot be made to fail: a wake-up is never lost.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct pollfd;

namespace ce::detail::serial {

enum class SysCall { Open, Read, Write, Poll, Ioctl, Eventfd, Count };

// -1 with errno set on failure, as the calls themselves.
int SysOpen(const char* pszPath, int flags);
ssize_t SysRead(int fd, void* p, size_t cb);
ssize_t SysWrite(int fd, const void* p, size_t cb);
int SysPoll(struct pollfd* pFds, unsigned nFds, int timeoutMs);
int SysIoctl(int fd, unsigned long request, void* pArg);
// Adds one to an eventfd's counter; takes the counter back to zero.
void SysSignalEventfd(int fd);
void SysDrainEventfd(int fd);

// Calls made through the table since the process started.
uint64_t SysCallCount(SysCall call);

}  // namespace ce::detail::serial
