/*
 * Holds one error number per thread and translates errno values into the system's numbering. The
 * two mapping functions only return a number; storing it is left to SetLastError, directly or
 * through PLAT_SetLastErrorFromErrno. The path variant refines ENOENT and hands everything else to
 * the plain mapping.
 */
#include "platform/LastError.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

static thread_local DWORD PLAT_dwLastError = ERROR_SUCCESS;

DWORD GetLastError(void) { return PLAT_dwLastError; }

void SetLastError(DWORD dwError) { PLAT_dwLastError = dwError; }

// Several errno values share one result, so the errno cannot be recovered from it. An unlisted
// value becomes ERROR_INVALID_FUNCTION, so an unknown failure never reads as success.
DWORD PLAT_ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EISDIR: return ERROR_DIRECTORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a separate case for it would not
    // compile.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENODEV:
    case ENXIO: return ERROR_NOT_READY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ESRCH: return ERROR_INVALID_HANDLE;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD PLAT_SetLastErrorFromErrno(void) {
  // errno must still be that of the failed call, so call this before anything that may change it.
  DWORD e = PLAT_ErrorFromErrno(errno);
  SetLastError(e);
  return e;
}

// For "/a/b/c" with ENOENT, the result is ERROR_PATH_NOT_FOUND when "/a/b" is missing and
// ERROR_FILE_NOT_FOUND when it is a folder. The stat here may overwrite errno, but the result
// rests on err alone.
DWORD PLAT_ErrorFromErrnoForPath(int err, const char* pszLinuxPath) {
  if (err == ENOENT && pszLinuxPath) {
    // A missing folder on the way is "path not found", a missing last
    // component "file not found".
    std::string parent(pszLinuxPath);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    // "/x" (slash at 0) and "x" (no slash) have no named parent to check and take the plain
    // mapping.
    if (slash != std::string::npos && slash > 0) {
      parent.resize(slash);
      struct stat st;
      // A parent that exists but is no folder, or that stat cannot reach, counts as missing too.
      if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
  }
  return PLAT_ErrorFromErrno(err);
}
