/*
 * The bytes go through a temporary file that takes the target's name only after they are synced
 * and the descriptor is closed; errno carries the reason for a failure out through the cleanup.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

int PLAT_S_SyncParentFolder(const char* pszLinuxPath) {
  std::string folder = pszLinuxPath;
  size_t slash = folder.find_last_of('/');
  // A bare name "a" gives ".", "/a" gives "/", and "/d/a" gives "/d".
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  int ok = fsync(dfd) == 0;
  close(dfd);
  return ok;
}

int PLAT_S_ReplaceFileContents(const char* pszLinuxPath, const void* pData, size_t dwSize, unsigned int uMode) {
  if (!pszLinuxPath || (!pData && dwSize)) {
    errno = EINVAL;
    return 0;
  }
  std::string tmp = std::string(pszLinuxPath) + ".XXXXXX";
  // The temporary file shares the target's folder because rename works only within one file
  // system.
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return 0;
  bool ok = fchmod(fd, uMode) == 0;
  const char* p = static_cast<const char*>(pData);
  size_t left = dwSize;
  while (ok && left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  // Kept because close and unlink may overwrite errno.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), pszLinuxPath) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return 0;
  }
  PLAT_S_SyncParentFolder(pszLinuxPath);
  return 1;
}
