#include "service/ConfIo.h"

#include "foundation/HandleMgr.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {
std::atomic<uint64_t> g_qwReplacements{0};
// Never destroyed: a thread still closing a file at the process's end may use them.
std::mutex& g_writtenLock = *new std::mutex;
std::set<int>& g_written = *new std::set<int>;  // guarded by g_writtenLock: handles written since opened

std::atomic<void (*)(const char*)> g_pfnBeforeFirstWrite{nullptr};

// Before the first write through a handle, the hook sees the file as it is.
void MarkWritten(int iHandle) {
  {
    std::lock_guard<std::mutex> g(g_writtenLock);
    if (!g_written.insert(iHandle).second) return;
  }
  void (*hook)(const char*) = g_pfnBeforeFirstWrite.load();
  char path[1024];
  if (hook && CONF_IO_GetPath(iHandle, path, sizeof path)) hook(path);
}
}  // namespace

void CONF_IO_SetBeforeFirstWriteHook(void (*pfnBeforeFirstWrite)(const char* pszPath)) {
  g_pfnBeforeFirstWrite.store(pfnBeforeFirstWrite);
}

int CONF_IO_TakeWritten(int iHandle) {
  std::lock_guard<std::mutex> g(g_writtenLock);
  return g_written.erase(iHandle) ? 1 : 0;
}

uint64_t CONF_IO_ReplaceCount(void) { return g_qwReplacements.load(std::memory_order_relaxed); }

int CONF_IO_Open(const char* pszPath, int iFlags, int iCheck) {
  return iCheck ? HANDLE_MGR_Open(pszPath, iFlags, 0) : HANDLE_MGR_OpenNoCheck(pszPath, iFlags, 0);
}

int CONF_IO_Read(int iHandle, void* pBuffer, DWORD dwCount) { return HANDLE_MGR_read(iHandle, pBuffer, dwCount); }

int CONF_IO_Write(int iHandle, const void* pBuffer, DWORD dwCount) {
  MarkWritten(iHandle);
  return HANDLE_MGR_write(iHandle, pBuffer, dwCount);
}

static int32_t CONF_IO_Narrow(LONGLONG v) { return v < 0 || v > INT32_MAX ? -1 : static_cast<int32_t>(v); }

int32_t CONF_IO_Seek(int iHandle, int32_t iOffset, int iOrigin) {
  return CONF_IO_Narrow(HANDLE_MGR_lseek(iHandle, iOffset, iOrigin));
}

int32_t CONF_IO_Tell(int iHandle) { return CONF_IO_Narrow(HANDLE_MGR_tell(iHandle)); }

int32_t CONF_IO_Length(int iHandle) { return CONF_IO_Narrow(HANDLE_MGR_filelength(iHandle)); }

int CONF_IO_Chsize(int iHandle, int32_t iLength) { return iLength < 0 ? -1 : HANDLE_MGR_chsize(iHandle, iLength); }

int CONF_IO_Close(int iHandle) {
  CONF_IO_TakeWritten(iHandle);
  return HANDLE_MGR_Close(iHandle);
}

static int CONF_IO_WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return 0;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 1;
}

// The Linux path of the file behind a descriptor, or "" when it has none.
static std::string CONF_IO_PathOf(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return "";
  std::string p(path, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) return "";
  return p;
}

// Whether anyone holds a lock (flock or a record lock) on the file: a file
// shared with another program under a lock is changed in place, so that the
// other program, which opens it by name and takes the same lock, never works
// on a file renamed away, and no lock is lost with the old file.
static bool CONF_IO_IsLocked(const struct stat& st) {
  FILE* f = fopen("/proc/locks", "re");
  if (!f) return false;
  char line[512];
  bool locked = false;
  while (!locked && fgets(line, sizeof line, f)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    char kind[16], mode[16], access[16];
    int pid = 0;
    if (sscanf(line, "%*[^:]: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) == 7 ||
        sscanf(line, "%*[^:]: -> %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) == 7)
      locked = ino == st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev);
  }
  fclose(f);
  return locked;
}

// Gives the new file the extended attributes of the old one (its access
// control list among them); 1, or 0 when one of the system's could not be set.
static int CONF_IO_CopyAttributes(int from, int to) {
  ssize_t n = flistxattr(from, nullptr, 0);
  if (n <= 0) return 1;
  std::string names(static_cast<size_t>(n), '\0');
  n = flistxattr(from, names.data(), names.size());
  if (n <= 0) return 1;
  names.resize(static_cast<size_t>(n));
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += strlen(name) + 1;
    const bool required = strncmp(name, "system.", 7) == 0;
    ssize_t len = fgetxattr(from, name, nullptr, 0);
    if (len < 0) {
      if (required) return 0;
      continue;
    }
    std::string value(static_cast<size_t>(len), '\0');
    len = fgetxattr(from, name, value.data(), value.size());
    if ((len < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0) != 0) && required) return 0;
  }
  return 1;
}

// Rewrites a repository file through its handle.
static int CONF_IO_RewriteInPlace(int iHandle, const char* pText, size_t dwLength) {
  if (dwLength > INT32_MAX || CONF_IO_Seek(iHandle, 0, 0) != 0) return 0;
  for (size_t done = 0; done < dwLength;) {
    DWORD k = static_cast<DWORD>(std::min<size_t>(dwLength - done, 1u << 20));
    if (CONF_IO_Write(iHandle, pText + done, k) != static_cast<int>(k)) return 0;
    done += k;
  }
  return CONF_IO_Chsize(iHandle, static_cast<int32_t>(dwLength)) == 0 ? 1 : 0;
}

// Every other descriptor of the process on the replaced file (device and
// inode) is moved to the new file at the same position, so that handles
// opened on the file before the change read what it holds now.
static void CONF_IO_MoveOtherDescriptors(const struct stat& old, const std::string& path, int except) {
  // After the rename the replaced file has no name left.
  const std::string deleted = path + " (deleted)";
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  const int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long n = strtol(e->d_name, &end, 10);
    if (!end || *end || n < 0 || n == own || n == except) continue;
    const int fd = static_cast<int>(n);
    // Only descriptors whose link names the replaced file are looked at:
    // the others (sockets, pipes, files of other modules) may be closed and
    // reused by their threads at any moment and are never touched.
    char link[64];
    char target[PATH_MAX + 16];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (deleted != target) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != old.st_dev || st.st_ino != old.st_ino) continue;
    const int access = fcntl(fd, F_GETFL);
    const int fdFlags = fcntl(fd, F_GETFD);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (access < 0 || fdFlags < 0 || at < 0) continue;
    const int nfd = open(path.c_str(), (access & (O_ACCMODE | O_APPEND)) | O_CLOEXEC);
    if (nfd < 0) continue;
    if (lseek(nfd, at, SEEK_SET) == at) dup3(nfd, fd, (fdFlags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    close(nfd);
  }
  closedir(d);
}

// New files left beside a file by a writer that was killed before its
// rename ("<name>.XXXXXX", older than a minute) are removed at its next
// change; a recent one may be another writer's at work and stays.
static void CONF_IO_RemoveLeftovers(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".";
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  const time_t old = time(nullptr) - 60;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random = true;
    for (size_t i = prefix.size(); i < name.size() && random; ++i) random = isalnum(static_cast<unsigned char>(name[i]));
    struct stat st;
    const std::string full = folder + "/" + name;
    if (random && lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < old) unlink(full.c_str());
  }
  closedir(d);
}

static int CONF_IO_ReplaceOnce(const HANDLE_MGR_FILE_OBJECT_def* o, int iHandle, const char* pText, size_t dwLength);

int CONF_IO_Replace(int iHandle, const char* pText, size_t dwLength) {
  const HANDLE_MGR_FILE_OBJECT_def* o = HANDLE_MGR_DB_S_GetFileObjectByHandle(&iHandle);
  if (!o || o->dwIdentifier != HANDLE_MGR_OBJECT_IDENTIFIER) {
    errno = EBADF;
    return 0;
  }
  // A failed rewrite in place may have changed the file too.
  MarkWritten(iHandle);
  const int r = CONF_IO_ReplaceOnce(o, iHandle, pText, dwLength);
  if (r == 1) g_qwReplacements.fetch_add(1, std::memory_order_relaxed);
  return r;
}

static int CONF_IO_ReplaceOnce(const HANDLE_MGR_FILE_OBJECT_def* o, int iHandle, const char* pText, size_t dwLength) {
  if (o->dwKind != HANDLE_MGR_FS_TYPE_OS) return CONF_IO_RewriteInPlace(iHandle, pText, dwLength);
  const int fd = o->iFsHandle;
  struct stat st;
  const int access = fcntl(fd, F_GETFL);
  const int fdFlags = fcntl(fd, F_GETFD);
  if (fstat(fd, &st) != 0 || access < 0 || fdFlags < 0) return 0;
  // A file under a lock, or with other names (hard links) that a new file
  // would leave behind, is changed in place.
  if (st.st_nlink > 1 || CONF_IO_IsLocked(st)) return CONF_IO_RewriteInPlace(iHandle, pText, dwLength);
  if ((access & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return 0;
  }
  const std::string path = CONF_IO_PathOf(fd);
  if (path.empty()) {
    errno = ENOENT;
    return 0;
  }
  CONF_IO_RemoveLeftovers(path);
  std::string temp = path + ".XXXXXX";
  const int t = mkostemp(temp.data(), O_CLOEXEC);
  if (t < 0) {
    // A folder the server may not create files in, holding a file it may
    // write: the file is changed in place as it always could be.
    if (errno == EACCES || errno == EPERM) return CONF_IO_RewriteInPlace(iHandle, pText, dwLength);
    return 0;
  }
  // The owner (when the server may give it), the mode and the extended
  // attributes of the old file.
  if (geteuid() == 0 && fchown(t, st.st_uid, st.st_gid) != 0) {
    // The new file stays the server's own; the mode below still holds.
  }
  bool ok = CONF_IO_WriteAll(t, pText, dwLength) && fchmod(t, st.st_mode & 07777) == 0 &&
            CONF_IO_CopyAttributes(fd, t) && fsync(t) == 0;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int e = errno;
    close(t);
    unlink(temp.c_str());
    errno = e;
    return 0;
  }
  // The rename is durable once the folder is flushed.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const int d = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  // The caller's handle now refers to the new file: its descriptor number
  // is kept, and with it the handle and its close-on-exec flag.
  const int r = dup3(t, fd, (fdFlags & FD_CLOEXEC) ? O_CLOEXEC : 0);
  const int e = errno;
  close(t);
  CONF_IO_MoveOtherDescriptors(st, path, fd);
  errno = e;
  return r == fd ? 1 : 0;
}

int CONF_IO_GetIdentity(int iHandle, CONF_IO_IDENTITY_def* pIdentity) {
  struct stat st;
  if (!pIdentity || HANDLE_MGR_fstat(iHandle, &st) != 0) return 0;
  pIdentity->qwDevice = st.st_dev;
  pIdentity->qwInode = st.st_ino;
  pIdentity->qwSize = st.st_size;
  pIdentity->qwModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  pIdentity->qwChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return 1;
}

int CONF_IO_GetPath(int iHandle, char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  const HANDLE_MGR_FILE_OBJECT_def* o = HANDLE_MGR_DB_S_GetFileObjectByHandle(&iHandle);
  if (!o || o->dwIdentifier != HANDLE_MGR_OBJECT_IDENTIFIER) return 0;
  size_t n = std::min<size_t>(strnlen(o->szPath, sizeof o->szPath), dwSize - 1);
  memcpy(pszOut, o->szPath, n);
  pszOut[n] = 0;
  return 1;
}
