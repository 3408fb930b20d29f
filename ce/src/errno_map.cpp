// The one place where a POSIX errno becomes the target's error code.
#include <cerrno>

#include "object.h"

namespace ce::detail {

// Translates errno values through a single switch; several of them share one target code, so the
// result cannot be mapped back.
DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // A directory used where a file is needed counts as denied access, not as a bad path.
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;  // no resources for a thread or a buffer
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case ENXIO:
    case ENODEV:
        return ERROR_DEV_NOT_EXIST;
    case ENOTTY:
    // On Linux ENOTSUP has the same value, so adding a case for it would not compile.
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EINTR:
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EIO:
        return ERROR_GEN_FAILURE;
    // An errno not listed still yields a failure, never ERROR_SUCCESS.
    default:
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace ce::detail
