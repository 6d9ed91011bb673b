#include "service/ConfIo.h"

#include "platform/LastError.h"
#include "platform/Root.h"
#include "service/Conf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct ConfIoFile {
  int fd;
  std::string path;
};

std::mutex g_ioLock;
std::unordered_map<int, ConfIoFile> g_files;
DWORD g_dwNextHandle = CONF_IO_FIRST_HANDLE - 1;

// The descriptor behind a handle, or -1. Handles 0 and -1 are never issued.
int FdOf(int iHandle) {
  if (iHandle == 0 || iHandle == -1) return -1;
  std::lock_guard<std::mutex> g(g_ioLock);
  auto it = g_files.find(iHandle);
  return it == g_files.end() ? -1 : it->second.fd;
}

int PosixFlags(int iFlags) {
  int f = 0;
  switch (iFlags & 3) {
    case 0: f = O_RDONLY; break;
    case 1: f = O_WRONLY; break;
    default: f = O_RDWR; break;
  }
  if (iFlags & CONF_O_CREAT) f |= O_CREAT;
  if (iFlags & CONF_O_TRUNC) f |= O_TRUNC;
  if (iFlags & CONF_O_EXCL) f |= O_EXCL;
  return f | O_CLOEXEC;
}

}  // namespace

int CONF_IO_Open(const char* pszPath, int iFlags, int iCheck) {
  (void)iCheck;
  if (!pszPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (strncmp(pszPath, CONF_IO_REPOSITORY_PREFIX, strlen(CONF_IO_REPOSITORY_PREFIX)) == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  char mapped[PATH_MAX];
  if (!PLAT_MapPath(pszPath, mapped, sizeof mapped)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  int fd = open(mapped, PosixFlags(iFlags), 0644);
  if (fd < 0) {
    PLAT_SetLastErrorFromErrno();
    return -1;
  }
  std::lock_guard<std::mutex> g(g_ioLock);
  do {
    g_dwNextHandle = g_dwNextHandle >= static_cast<DWORD>(INT_MAX) ? CONF_IO_FIRST_HANDLE : g_dwNextHandle + 1;
  } while (g_files.count(static_cast<int>(g_dwNextHandle)));
  int h = static_cast<int>(g_dwNextHandle);
  g_files.emplace(h, ConfIoFile{fd, pszPath});
  return h;
}

int CONF_IO_Read(int iHandle, void* pBuffer, DWORD dwCount) {
  int fd = FdOf(iHandle);
  if (fd < 0 || !pBuffer) return -1;
  size_t done = 0;
  while (done < dwCount) {
    ssize_t r = read(fd, static_cast<char*>(pBuffer) + done, dwCount - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      PLAT_SetLastErrorFromErrno();
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int>(done);
}

int CONF_IO_Write(int iHandle, const void* pBuffer, DWORD dwCount) {
  int fd = FdOf(iHandle);
  if (fd < 0 || !pBuffer) return -1;
  size_t done = 0;
  while (done < dwCount) {
    ssize_t r = write(fd, static_cast<const char*>(pBuffer) + done, dwCount - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      PLAT_SetLastErrorFromErrno();
      return done ? static_cast<int>(done) : -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<int>(done);
}

int32_t CONF_IO_Seek(int iHandle, int32_t iOffset, int iOrigin) {
  int fd = FdOf(iHandle);
  if (fd < 0) return -1;
  int whence = iOrigin == 0 ? SEEK_SET : iOrigin == 1 ? SEEK_CUR : iOrigin == 2 ? SEEK_END : -1;
  if (whence < 0) return -1;
  off_t r = lseek(fd, iOffset, whence);
  if (r < 0 || r > INT32_MAX) {
    PLAT_SetLastErrorFromErrno();
    return -1;
  }
  return static_cast<int32_t>(r);
}

int32_t CONF_IO_Tell(int iHandle) { return CONF_IO_Seek(iHandle, 0, 1); }

int32_t CONF_IO_Length(int iHandle) {
  int fd = FdOf(iHandle);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

int CONF_IO_Chsize(int iHandle, int32_t iLength) {
  int fd = FdOf(iHandle);
  if (fd < 0 || iLength < 0) return -1;
  if (ftruncate(fd, iLength) != 0) {
    PLAT_SetLastErrorFromErrno();
    return -1;
  }
  return 0;
}

int CONF_IO_Close(int iHandle) {
  int fd;
  {
    std::lock_guard<std::mutex> g(g_ioLock);
    auto it = g_files.find(iHandle);
    if (iHandle == 0 || iHandle == -1 || it == g_files.end()) return -1;
    fd = it->second.fd;
    g_files.erase(it);
  }
  return close(fd) == 0 ? 1 : 0;
}

int CONF_IO_GetIdentity(int iHandle, CONF_IO_IDENTITY_def* pIdentity) {
  int fd = FdOf(iHandle);
  if (fd < 0 || !pIdentity) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  pIdentity->qwDevice = st.st_dev;
  pIdentity->qwInode = st.st_ino;
  pIdentity->qwSize = st.st_size;
  pIdentity->qwModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  pIdentity->qwChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return 1;
}

int CONF_IO_GetPath(int iHandle, char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  std::lock_guard<std::mutex> g(g_ioLock);
  auto it = g_files.find(iHandle);
  if (it == g_files.end()) return 0;
  size_t n = std::min<size_t>(it->second.path.size(), dwSize - 1);
  memcpy(pszOut, it->second.path.data(), n);
  pszOut[n] = 0;
  return 1;
}
