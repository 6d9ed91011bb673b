// File, folder and drive calls of the portable layer over Linux.
#include "platform/mlFileFunctions.h"

#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Sets the last error for a failed call on a Linux path and keeps errno.
static void ML_PathFailure(const char* pszLinuxPath) {
  // errno is read before the other calls can change it, so this must run directly after the failed
  // call.
  int e = errno;
  SetLastError(PLAT_ErrorFromErrnoForPath(e, pszLinuxPath));
  errno = e;
}

// Rebuilds a run-time mode string for Linux fopen: a single r, w or a is required, the text,
// binary and hint letters are accepted and dropped, and e is added so the stream is closed on
// exec. "r+b" becomes "r+e", and "wt, ccs=UTF-8" becomes "we" because reading stops at the comma.
// dwSize must be at least 4, the longest result with its terminator.
int ML_StreamMode(const char* pszMode, char* pszOut, size_t dwSize) {
  if (!pszMode || dwSize < 4) return 0;
  char base = 0;
  bool plus = false;
  for (const char* p = pszMode; *p && *p != ','; ++p) {
    switch (*p) {
      case 'r':
      case 'w':
      case 'a':
        if (base) return 0;
        base = *p;
        break;
      case '+': plus = true; break;
      case 'b': case 't': case 'c': case 'n': case 'S': case 'R': case 'T': case 'D': case 'N': case ' ':
        break;
      default: return 0;
    }
  }
  if (!base) return 0;
  size_t n = 0;
  pszOut[n++] = base;
  if (plus) pszOut[n++] = '+';
  pszOut[n++] = 'e';
  pszOut[n] = 0;
  return 1;
}

// Run-time library file functions

FILE* ml_fopen(const char* pszPath, const char* pszMode) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  char mode[16];
  if (r == 0 || !ML_ArgFits(pszMode)) {
    ML_LOG_CONVERT_FAIL("ml_fopen");
    return nullptr;
  }
  if (r < 0) return nullptr;
  if (!ML_StreamMode(pszMode, mode, sizeof mode)) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  FILE* f = fopen(path.sz, mode);
  if (!f) {
    ML_PathFailure(path.sz);
    return nullptr;
  }
  struct stat st;
  // Linux lets a folder be opened for reading, so the opened stream is checked and refused with an
  // access error.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    errno = EACCES;
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return f;
}

// Opens with run-time flags; iPermission is used only with _O_CREAT.
static int ML_Open(const char* pszName, const char* pszPath, int iFlags, bool hasPermission, int iPermission) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ml_Logger("%s has failed to convert at %d line, file: %s", pszName, __LINE__, __FILE__);
    return -1;
  }
  if (r < 0) return -1;
  // The two low bits of iFlags choose the access mode, and a value other than write-only or
  // read-write falls to read-only. Flag bits not tested in this function have no effect.
  int flags = O_CLOEXEC;
  switch (iFlags & 3) {
    case _O_WRONLY: flags |= O_WRONLY; break;
    case _O_RDWR: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  if (iFlags & _O_APPEND) flags |= O_APPEND;
  if (iFlags & _O_CREAT) flags |= O_CREAT;
  if (iFlags & _O_TRUNC) flags |= O_TRUNC;
  if (iFlags & _O_EXCL) flags |= O_EXCL;
  // The permission counts only when it holds the read or the write bit; a
  // file without the write permission is created read-only.
  mode_t mode = 0666;
  if (hasPermission && (iPermission & (_S_IREAD | _S_IWRITE))) mode = (iPermission & _S_IWRITE) ? 0666 : 0444;
  int fd = open(path.sz, flags, mode);
  if (fd < 0) {
    ML_PathFailure(path.sz);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EACCES;
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  // The name disappears at once, while the data stay reachable through fd until the last
  // descriptor is closed.
  if (iFlags & _O_TEMPORARY) unlink(path.sz);
  return fd;
}

int ml_open(const char* pszPath, int iFlags, ...) {
  int perm = 0;
  // The permission is fetched just with _O_CREAT, since a caller may leave it out otherwise, and
  // va_arg on a missing argument is undefined.
  if (iFlags & _O_CREAT) {
    va_list ap;
    va_start(ap, iFlags);
    perm = va_arg(ap, int);
    va_end(ap);
  }
  return ML_Open("ml_open", pszPath, iFlags, (iFlags & _O_CREAT) != 0, perm);
}

int ml_sopen(const char* pszPath, int iFlags, int iShareFlag, ...) {
  int perm = 0;
  if (iFlags & _O_CREAT) {
    va_list ap;
    // va_start must name the last fixed parameter, here iShareFlag. The share flag is not handed
    // on to ML_Open.
    va_start(ap, iShareFlag);
    perm = va_arg(ap, int);
    va_end(ap);
  }
  return ML_Open("ml_sopen", pszPath, iFlags, (iFlags & _O_CREAT) != 0, perm);
}

int ml_access(const char* pszPath, int iMode) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_access");
    return -1;
  }
  if (r < 0) return -1;
  // 2 asks for write access, 4 for read access and 0 for existence; 1 or a higher bit is refused.
  if (iMode & ~6) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int m = F_OK;
  if (iMode & 2) m |= W_OK;
  if (iMode & 4) m |= R_OK;
  if (access(path.sz, m) != 0) {
    ML_PathFailure(path.sz);
    return -1;
  }
  // A file without any write bit is read-only, also for the superuser.
  struct stat st;
  // access() lets the superuser write to a 0444 file, hence this second look at the mode. Folders
  // are left out of it.
  if ((iMode & 2) && stat(path.sz, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) {
    errno = EACCES;
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return 0;
}

int ml_stat(const char* pszPath, struct stat* pStat) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_stat");
    return -1;
  }
  if (r < 0) return -1;
  if (stat(path.sz, pStat) != 0) {
    ML_PathFailure(path.sz);
    return -1;
  }
  return 0;
}

int ml_stati64(const char* pszPath, struct stat* pStat) { return ml_stat(pszPath, pStat); }

// A descriptor needs no path mapping. Failure shows as -1 with errno, and the last error is not
// set here, unlike in the path calls. The same holds for ml_filelength and ml_chsize.
int ml_fstat(int iFd, struct stat* pStat) { return fstat(iFd, pStat); }

long long ml_filelength(int iFd) {
  struct stat st;
  if (fstat(iFd, &st) != 0) return -1;
  return st.st_size;
}

// Growing a file this way fills the new range with zeros; the file position stays where it was.
int ml_chsize(int iFd, long long llSize) { return ftruncate(iFd, static_cast<off_t>(llSize)); }

// One path argument, one Linux call returning 0 or -1 with errno.
template <class Call>
static int ML_PathCall(const char* pszName, int iLine, const char* pszPath, Call call) {
  // Shared frame of the single-path wrappers: map, call, report. iLine comes from the wrapper, so
  // the log names its line and not this one. The callable must leave errno as its failing call set
  // it, since ML_PathFailure reads it next.
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ml_Logger("%s has failed to convert at %d line, file: %s", pszName, iLine, __FILE__);
    return -1;
  }
  if (r < 0) return -1;
  if (call(path.sz) != 0) {
    ML_PathFailure(path.sz);
    return -1;
  }
  return 0;
}

int ml_mkdir(const char* pszPath) {
  return ML_PathCall("ml_mkdir", __LINE__, pszPath, [](const char* p) { return mkdir(p, 0777); });
}

int ml_rmdir(const char* pszPath) {
  return ML_PathCall("ml_rmdir", __LINE__, pszPath, [](const char* p) { return rmdir(p); });
}

// Uses unlink, so unlike the C remove it does not delete an empty folder.
int ml_remove(const char* pszPath) {
  return ML_PathCall("ml_remove", __LINE__, pszPath, [](const char* p) { return unlink(p); });
}

int ml_unlink(const char* pszPath) {
  return ML_PathCall("ml_unlink", __LINE__, pszPath, [](const char* p) { return unlink(p); });
}

int ml_chdir(const char* pszPath) {
  return ML_PathCall("ml_chdir", __LINE__, pszPath, [](const char* p) { return chdir(p); });
}

// The write bit alone is honoured. Granting it adds owner write, withdrawing it clears the write
// bits of owner, group and others, so the two do not undo each other: 0664 becomes 0444 and then
// 0644.
int ml_chmod(const char* pszPath, int iMode) {
  return ML_PathCall("ml_chmod", __LINE__, pszPath, [iMode](const char* p) {
    struct stat st;
    if (stat(p, &st) != 0) return -1;
    mode_t m = st.st_mode & 07777;
    m = (iMode & _S_IWRITE) ? (m | 0200) : (m & ~static_cast<mode_t>(0222));
    return chmod(p, m);
  });
}

// Renames without replacing an existing target, as the run-time library does.
static int ML_RenameNoReplace(const char* pszOld, const char* pszNew) {
  // The kernel checks for the target and renames in one step here.
  if (renameat2(AT_FDCWD, pszOld, AT_FDCWD, pszNew, RENAME_NOREPLACE) == 0) return 0;
  // These two codes can mean that the flag is not supported. Another error, such as EEXIST, is
  // final and goes to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: link-free check, then rename.
  struct stat st;
  // lstat also finds a symbolic link whose target is gone, which rename would otherwise replace.
  if (lstat(pszNew, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(pszOld, pszNew);
}

int ml_rename(const char* pszOld, const char* pszNew) {
  ML_PATH_def from, to;
  int r1 = ML_Path(pszOld, &from);
  int r2 = r1 ? ML_Path(pszNew, &to) : 0;
  if (r1 == 0 || r2 == 0) {
    ML_LOG_CONVERT_FAIL("ml_rename");
    return -1;
  }
  if (r1 < 0 || r2 < 0) return -1;
  if (ML_RenameNoReplace(from.sz, to.sz) != 0) {
    // An existing target is reported as a fixed pair, ERROR_ALREADY_EXISTS with EACCES, which
    // overrides what ML_PathFailure sets.
    bool exists = errno == EEXIST;
    ML_PathFailure(from.sz);
    if (exists) {
      SetLastError(ERROR_ALREADY_EXISTS);
      errno = EACCES;
    }
    return -1;
  }
  return 0;
}

char* ml_getcwd(char* pszBuffer, int iSize) {
  if (iSize > ML_MAX_CHAR) {
    ml_Logger("ml_ConvertInBufUTF16toUTF8 has failed to convert (buffer larger than ML_MAX_CHAR)at %d line, file: %s",
              __LINE__, __FILE__);
    return nullptr;
  }
  if (!pszBuffer || iSize <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  char cwd[ML_LINUX_PATH_SIZE];
  if (!getcwd(cwd, sizeof cwd)) return nullptr;
  // The caller's buffer must also hold the UTF-16 form.
  DWORD err;
  long units = ML_Utf8To16(cwd, strlen(cwd), nullptr, 0, &err);
  if (units < 0 || (units + 1) * 2 > iSize) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(pszBuffer, cwd, strlen(cwd) + 1);
  return pszBuffer;
}

// Copies at most dwSize-1 bytes of [p, p+n) into an optional field.
static void ML_PutPart(char* pszOut, const char* p, size_t n, size_t dwSize) {
  // A null field is one the caller does not want. Longer text is cut by bytes without an error,
  // and the terminator is written either way, so dwSize must be at least 1.
  if (!pszOut) return;
  if (n > dwSize - 1) n = dwSize - 1;
  memcpy(pszOut, p, n);
  pszOut[n] = 0;
}

// Splits by scanning bytes, without touching the file system. "C:\dir.x\file.tar.gz" gives "C:",
// "\dir.x\", "file.tar" and ".gz". Non-null fields must have room for MAX_PATH bytes; after a
// refused pszPath they keep their old content.
void ml_splitpath(const char* pszPath, char* pszDrive, char* pszDir, char* pszName, char* pszExt) {
  if (!ML_ArgFits(pszPath)) {
    ML_LOG_CONVERT_FAIL("ml_splitpath");
    return;
  }
  const char* p = pszPath;
  if (p[0] && p[1] == ':') {
    ML_PutPart(pszDrive, p, 2, MAX_PATH);
    p += 2;
  } else {
    ML_PutPart(pszDrive, p, 0, MAX_PATH);
  }
  const char* lastSep = nullptr;
  const char* lastDot = nullptr;
  for (const char* q = p; *q; ++q) {
    // A separator clears lastDot, so a dot in a folder name is not taken for the start of an
    // extension.
    if (*q == '\\' || *q == '/') lastSep = q, lastDot = nullptr;
    else if (*q == '.') lastDot = q;
  }
  const char* name = lastSep ? lastSep + 1 : p;
  ML_PutPart(pszDir, p, static_cast<size_t>(name - p), MAX_PATH);
  const char* end = p + strlen(p);
  // Without a dot, ext points at the terminator and the extension comes out empty.
  const char* ext = lastDot ? lastDot : end;
  ML_PutPart(pszName, name, static_cast<size_t>(ext - name), MAX_PATH);
  ML_PutPart(pszExt, ext, static_cast<size_t>(end - ext), MAX_PATH);
}

// The four parts must be non-null, as ML_ArgFits refuses null; an absent part is passed as an
// empty string. "C:", "\tmp", "a" and "txt" give "C:\tmp\a.txt", with the missing separator and
// dot put in. The path is built aside and copied when it fits MAX_PATH, so a failure leaves
// pszPath as it was.
void ml_makepath(char* pszPath, const char* pszDrive, const char* pszDir, const char* pszName, const char* pszExt) {
  if (!pszPath || !ML_ArgFits(pszDrive) || !ML_ArgFits(pszDir) || !ML_ArgFits(pszName) || !ML_ArgFits(pszExt)) {
    ML_LOG_CONVERT_FAIL("ml_makepath");
    return;
  }
  std::string s;
  if (*pszDrive) {
    s += pszDrive[0];
    s += ':';
  }
  if (*pszDir) {
    s += pszDir;
    if (s.back() != '\\' && s.back() != '/') s += '\\';
  }
  s += pszName;
  if (*pszExt) {
    if (pszExt[0] != '.') s += '.';
    s += pszExt;
  }
  if (s.size() + 1 > MAX_PATH) {
    ML_LOG_CONVERT_FAIL("ml_makepath");
    return;
  }
  memcpy(pszPath, s.c_str(), s.size() + 1);
}

// Platform file functions

HANDLE ml_CreateFile(const char* pszPath, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES*,
                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_CreateFile");
    return INVALID_HANDLE_VALUE;
  }
  if (r < 0) return INVALID_HANDLE_VALUE;
  // PLAT_CreateFile gets neither the security attributes nor the template handle.
  return PLAT_CreateFile(path.sz, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

// Handle calls carry no path, so this and the next wrappers pass their arguments straight through,
// and the last error is whatever the called function leaves.
BOOL ml_ReadFile(HANDLE hFile, LPVOID pBuffer, DWORD dwToRead, LPDWORD pdwRead, OVERLAPPED* pOverlapped) {
  return ReadFile(hFile, pBuffer, dwToRead, pdwRead, pOverlapped);
}

BOOL ml_WriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD dwToWrite, LPDWORD pdwWritten, OVERLAPPED* pOverlapped) {
  return WriteFile(hFile, pBuffer, dwToWrite, pdwWritten, pOverlapped);
}

DWORD ml_SetFilePointer(HANDLE hFile, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod) {
  return SetFilePointer(hFile, lDistance, plDistanceHigh, dwMoveMethod);
}

BOOL ml_GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* pInfo) {
  return GetFileInformationByHandle(hFile, pInfo);
}

BOOL ml_SetEndOfFile(HANDLE hFile) { return SetEndOfFile(hFile); }
BOOL ml_FlushFileBuffers(HANDLE hFile) { return FlushFileBuffers(hFile); }
DWORD ml_GetFileSize(HANDLE hFile, LPDWORD pdwFileSizeHigh) { return GetFileSize(hFile, pdwFileSizeHigh); }
DWORD ml_GetFileType(HANDLE hFile) { return GetFileType(hFile); }

// Copies a Linux file; with bFailIfExists an existing target is an error,
// else it is overwritten. A target left half-written by a failure is removed.
// With bSync the data reach the disk before the result.
static BOOL ML_CopyLinux(const char* pszFrom, const char* pszTo, bool bFailIfExists, bool bSync) {
  int in = open(pszFrom, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ML_PathFailure(pszFrom);
    return FALSE;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) errno = EISDIR;
    SetLastError(ERROR_ACCESS_DENIED);
    close(in);
    return FALSE;
  }
  // O_EXCL makes the existence test and the creation one step. A new file takes the source's
  // permission bits, less the umask; an existing target keeps its own.
  int out = open(pszTo, O_WRONLY | O_CREAT | O_CLOEXEC | (bFailIfExists ? O_EXCL : O_TRUNC), st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    close(in);
    errno = e;
    if (e == EISDIR)
      SetLastError(ERROR_ACCESS_DENIED);
    else
      ML_PathFailure(pszTo);
    return FALSE;
  }
  bool ok = true;
  static const size_t kChunk = 1 << 20;
  // The nothrow form turns a lack of memory into an ordinary failure that still reaches the
  // cleanup below.
  char* buf = new (std::nothrow) char[kChunk];
  if (!buf) {
    errno = ENOMEM;
    ok = false;
  }
  while (ok) {
    ssize_t n = read(in, buf, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take less than it was given, so the rest is sent again from where it stopped. The
    // break leaves this inner loop, and ok then ends the outer one.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
  }
  delete[] buf;
  if (ok && bSync && fsync(out) != 0) ok = false;
  // The errno of a failed step is saved before futimens, close and unlink can replace it.
  int e = errno;
  if (ok) {
    // Times are set after the last write, which would otherwise change the modification time
    // again. A failure here does not fail the copy.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  // Some file systems report a failed write as late as close, so its result counts too.
  if (close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  close(in);
  if (!ok) {
    unlink(pszTo);
    errno = e;
    SetLastError(PLAT_ErrorFromErrno(e));
    return FALSE;
  }
  return TRUE;
}

BOOL ml_CopyFile(const char* pszExisting, const char* pszNew, BOOL bFailIfExists) {
  ML_PATH_def from, to;
  int r1 = ML_Path(pszExisting, &from);
  int r2 = r1 ? ML_Path(pszNew, &to) : 0;
  if (r1 == 0 || r2 == 0) {
    ML_LOG_CONVERT_FAIL("ml_CopyFile");
    return FALSE;
  }
  if (r1 < 0 || r2 < 0) return FALSE;
  return ML_CopyLinux(from.sz, to.sz, bFailIfExists != FALSE, false);
}

// Flushes the folder that holds a Linux path, so a rename in it is durable.
static void ML_SyncParent(const char* pszLinuxPath) {
  std::string parent(pszLinuxPath);
  size_t slash = parent.rfind('/');
  // "/x/y" gives "/x", "/y" gives "/" and a bare name gives ".".
  parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: neither a failed open nor a failed fsync reaches the caller.
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Replaces a target without a moment in which it is half-written: the source is copied to a
// temporary name beside the target, synced and renamed over it, then the folder is synced. The
// steps must stay in this order. A call with bFailIfExists set goes to ml_CopyFile instead, since
// nothing may be replaced then.
BOOL ml_SafeCopyFile(const char* pszExisting, const char* pszNew, BOOL bFailIfExists) {
  if (bFailIfExists) return ml_CopyFile(pszExisting, pszNew, bFailIfExists);
  char szTemplate[2048];
  ML_PATH_def tmp, from, to;
  // The 7 is the six characters of ".XXXXX" plus the terminator, so a name of 2041 bytes just fits
  // into 2048.
  if (!pszNew || strlen(pszNew) > sizeof szTemplate - 7) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    ml_Logger("ml_SafeCopyFile:ml_ConvertUTF8toUTF16(szTemplate ,wszTemplate,sizeof(wszTemplate)) has failed "
              "(LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    return FALSE;
  }
  // The suffix is used literally, so a target has the same temporary name at each call. Placing it
  // in the target's folder keeps both on one file system, which rename needs.
  snprintf(szTemplate, sizeof szTemplate, "%s.XXXXX", pszNew);
  if (ML_Path(szTemplate, &tmp) != 1) {
    ml_Logger("ml_SafeCopyFile:ml_ConvertUTF8toUTF16(szTemplate ,wszTemplate,sizeof(wszTemplate)) has failed "
              "(LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    return FALSE;
  }
  // Clears a leftover of an earlier run, because the copy below demands a new file. ml_DeleteFile
  // counts a missing file as deleted, so the usual case passes.
  if (!ml_DeleteFile(szTemplate)) {
    ml_Logger("ml_SafeCopyFile:ml_DeleteFile(szTemplate) has failed (LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    return FALSE;
  }
  if (ML_Path(pszExisting, &from) != 1) {
    ml_Logger("ml_SafeCopyFile:ml_ConvertUTF8toUTF16(pszExistingFileName,wszExistingFileName,sizeof("
              "wszExistingFileName)) has failed (LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    return FALSE;
  }
  if (ML_Path(pszNew, &to) != 1) {
    ml_Logger("ml_SafeCopyFile:ml_ConvertUTF8toUTF16(pszNewFileName,wszNewFileName,sizeof(wszNewFileName)) has "
              "failed (LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    return FALSE;
  }
  bool ok = true;
  // The first true insists on a fresh file, the second syncs the data. Without the sync, a crash
  // after the rename could leave the target's name on incomplete data.
  if (!ML_CopyLinux(from.sz, tmp.sz, true, true)) {
    ml_Logger("ml_SafeCopyFile:CopyFileW(wszExistingFileName, wszTemplate, TRUE) has failed (LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    ok = false;
  } else if (rename(tmp.sz, to.sz) != 0) {
    // The rename replaces the target in one step; the old target stays
    // whole until then, and stays in place when the rename fails.
    ML_PathFailure(to.sz);
    ml_Logger("ml_SafeCopyFile:MoveFileW(wszTemplate, wszNewFileName) has failed (LastError =%d) at %d line",
              static_cast<int>(GetLastError()), __LINE__);
    ok = false;
  }
  if (!ok) {
    // The error is kept across the logging and the unlink, so the caller sees why the copy or the
    // rename failed.
    DWORD e = GetLastError();
    ml_Logger("ml_SafeCopyFile:At cleanup fail parameters= \"%s\" and \"%s\"", pszExisting, pszNew);
    unlink(tmp.sz);
    SetLastError(e);
    return FALSE;
  }
  ML_SyncParent(to.sz);
  return TRUE;
}

BOOL ml_MoveFileEx(const char* pszExisting, const char* pszNew, DWORD dwFlags) {
  ML_PATH_def from, to;
  int r1 = ML_Path(pszExisting, &from);
  int r2 = r1 ? ML_Path(pszNew, &to) : 0;
  if (r1 == 0 || r2 == 0) {
    ML_LOG_CONVERT_FAIL("ml_MoveFileEx");
    return FALSE;
  }
  if (r1 < 0 || r2 < 0) return FALSE;
  bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
  int rc = replace ? rename(from.sz, to.sz) : ML_RenameNoReplace(from.sz, to.sz);
  if (rc == 0) {
    if (dwFlags & MOVEFILE_WRITE_THROUGH) ML_SyncParent(to.sz);
    return TRUE;
  }
  // rename cannot cross file systems and fails with EXDEV. The copy keeps the no-replace rule
  // through O_EXCL; folders cannot take this route, because ML_CopyLinux refuses them.
  if (errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED)) {
    if (!ML_CopyLinux(from.sz, to.sz, !replace, (dwFlags & MOVEFILE_WRITE_THROUGH) != 0)) return FALSE;
    // If the source cannot be removed, the call fails although the finished copy stays at the
    // target, so both names then exist.
    if (unlink(from.sz) != 0) {
      ML_PathFailure(from.sz);
      return FALSE;
    }
    return TRUE;
  }
  if (errno == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  ML_PathFailure(from.sz);
  return FALSE;
}

// Refuses an existing target, and may fall back to copy and delete between file systems.
BOOL ml_MoveFile(const char* pszExisting, const char* pszNew) {
  return ml_MoveFileEx(pszExisting, pszNew, MOVEFILE_COPY_ALLOWED);
}

// A missing file gives TRUE with the last error left at ERROR_FILE_NOT_FOUND, and ml_SafeCopyFile
// relies on that. Other errors are logged and give FALSE.
BOOL ml_DeleteFile(const char* pszPath) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_DeleteFile");
    return FALSE;
  }
  if (r > 0 && unlink(path.sz) == 0) return TRUE;
  // After a failed mapping the error is already set and errno must not be consulted. unlink on a
  // folder gives EISDIR on Linux, which is reported as access denied.
  DWORD e = r < 0 ? GetLastError() : (errno == EISDIR ? ERROR_ACCESS_DENIED : PLAT_ErrorFromErrnoForPath(errno, path.sz));
  SetLastError(e);
  if (e == ERROR_FILE_NOT_FOUND) return TRUE;
  ml_Logger("ml_DeleteFile :(%s) has failed (LastError =%d) at %d line", pszPath, static_cast<int>(e), __LINE__);
  return FALSE;
}

BOOL ml_CreateDirectory(const char* pszPath, SECURITY_ATTRIBUTES*) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_CreateDirectory");
    return FALSE;
  }
  if (r < 0) return FALSE;
  if (mkdir(path.sz, 0777) != 0) {
    if (errno == EEXIST)
      SetLastError(ERROR_ALREADY_EXISTS);
    else
      ML_PathFailure(path.sz);
    return FALSE;
  }
  return TRUE;
}

BOOL ml_RemoveDirectory(const char* pszPath) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_RemoveDirectory");
    return FALSE;
  }
  if (r < 0) return FALSE;
  if (rmdir(path.sz) != 0) {
    // ENOTDIR means that the path, or a part of it, is not a folder.
    if (errno == ENOTDIR)
      SetLastError(ERROR_DIRECTORY);
    else
      ML_PathFailure(path.sz);
    return FALSE;
  }
  return TRUE;
}

// FILE_ATTRIBUTE_READONLY is the one attribute that acts; the others are accepted without effect.
// It works on the mode bits as ml_chmod does, so clearing it turns 0444 into 0644.
BOOL ml_SetFileAttributes(const char* pszPath, DWORD dwAttributes) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_SetFileAttributes");
    return FALSE;
  }
  if (r < 0) return FALSE;
  struct stat st;
  if (stat(path.sz, &st) != 0) {
    ML_PathFailure(path.sz);
    return FALSE;
  }
  mode_t m = st.st_mode & 07777;
  m = (dwAttributes & FILE_ATTRIBUTE_READONLY) ? (m & ~static_cast<mode_t>(0222)) : (m | 0200);
  if (chmod(path.sz, m) != 0) {
    ML_PathFailure(path.sz);
    return FALSE;
  }
  return TRUE;
}

DWORD ml_GetFileAttributes(const char* pszPath) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_GetFileAttributes");
    return INVALID_FILE_ATTRIBUTES;
  }
  if (r < 0) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(path.sz, &st) != 0) {
    ML_PathFailure(path.sz);
    return INVALID_FILE_ATTRIBUTES;
  }
  return PLAT_AttributesFromMode(st.st_mode);
}

LONG ml_SHGetFolderPath(void*, int iFolder, HANDLE, DWORD, char* pszPath) {
  if ((iFolder & ~CSIDL_FLAG_MASK) != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
  const char* folder = PLAT_S_GetCommonAppDataFolder();
  // pszPath comes without a size, so the text is held to ML_CONVERT_BUFFER_SIZE bytes and the
  // caller's buffer must have that room.
  if (!ML_ArgFits(folder, ML_RETURN_BUFFER_UNITS) || strlen(folder) + 1 > ML_CONVERT_BUFFER_SIZE) {
    ML_LOG_CONVERT_FAIL("ml_SHGetFolderPath");
    return -1;
  }
  // A null pszPath still returns S_OK, which makes the call a plain check.
  if (pszPath) memcpy(pszPath, folder, strlen(folder) + 1);
  return S_OK;
}

// Length conventions of the text queries: the length when the text fits,
// the size needed (terminator included) when it does not.
static DWORD ML_ReturnText(const char* pszText, char* pszBuffer, DWORD dwSize) {
  size_t len = strlen(pszText);
  // For "/tmp" a size of 4 returns 5 and writes nothing, while a size of 5 returns 4. Callers tell
  // the cases apart by comparing the result with dwSize.
  if (!pszBuffer || len + 1 > dwSize) return static_cast<DWORD>(len + 1);
  memcpy(pszBuffer, pszText, len + 1);
  return static_cast<DWORD>(len);
}

DWORD ml_GetCurrentDirectory(DWORD dwSize, char* pszBuffer) {
  char cwd[ML_LINUX_PATH_SIZE];
  if (!getcwd(cwd, sizeof cwd)) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  if (!ML_ArgFits(cwd, ML_RETURN_BUFFER_UNITS)) {
    ML_LOG_CONVERT_FAIL("ml_GetCurrentDirectory");
    return 0;
  }
  return ML_ReturnText(cwd, pszBuffer, dwSize);
}

BOOL ml_SetCurrentDirectory(const char* pszPath) {
  return ML_PathCall("ml_SetCurrentDirectory", __LINE__, pszPath, [](const char* p) { return chdir(p); }) == 0;
}

// No short form is made: the path is returned as the caller wrote it, once stat has shown that it
// exists.
DWORD ml_GetShortPathName(const char* pszLongPath, char* pszShortPath, DWORD dwSize) {
  ML_PATH_def path;
  int r = ML_Path(pszLongPath, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_GetShortPathName");
    return 0;
  }
  if (r < 0) return 0;
  struct stat st;
  if (stat(path.sz, &st) != 0) {
    ML_PathFailure(path.sz);
    return 0;
  }
  return ML_ReturnText(pszLongPath, pszShortPath, dwSize);
}

// Drives and volumes

DWORD ml_GetLogicalDrives(void) {
  // A drive is a folder named by one capital letter under the root; links to folders count, as
  // stat follows them. C is the third letter and sets bit 2, value 4.
  DWORD mask = 0;
  std::string root = PLAT_S_GetRoot();
  for (int i = 0; i < 26; ++i) {
    std::string p = root + "/" + static_cast<char>('A' + i);
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << i;
  }
  return mask;
}

DWORD ml_GetLogicalDriveStrings(DWORD dwSize, char* pszBuffer) {
  DWORD mask = ml_GetLogicalDrives();
  std::string list;
  // Adds the drive letter, ":\" and a zero for each set bit. Mask 5, drives A and C, gives 8
  // bytes; with the closing zero 9 are needed, so the call returns 9 when they do not fit and 8
  // when they do.
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    list += static_cast<char>('A' + i);
    list += ":\\";
    list += '\0';
  }
  if (!pszBuffer || list.size() + 1 > dwSize) return static_cast<DWORD>(list.size() + 1);
  // The list holds zeros inside, so its size and not strlen drives the copy.
  memcpy(pszBuffer, list.data(), list.size());
  pszBuffer[list.size()] = 0;
  return static_cast<DWORD>(list.size());
}

UINT ml_GetDriveType(const char* pszRootPath) {
  char cwd[ML_LINUX_PATH_SIZE];
  ML_PATH_def path;
  const char* p;
  // Null asks about the current folder, whose path needs no mapping.
  if (!pszRootPath) {
    if (!getcwd(cwd, sizeof cwd)) return DRIVE_UNKNOWN;
    p = cwd;
  } else {
    int r = ML_Path(pszRootPath, &path);
    if (r == 0) {
      ML_LOG_CONVERT_FAIL("ml_GetDriveType");
      return DRIVE_UNKNOWN;
    }
    if (r < 0) return DRIVE_NO_ROOT_DIR;
    p = path.sz;
  }
  struct stat st;
  if (stat(p, &st) != 0 || !S_ISDIR(st.st_mode)) return DRIVE_NO_ROOT_DIR;
  // Two leading separators mean a network path unless a dot follows: \\host\share is remote,
  // \\.\C: is fixed. The tests stop at the terminator, so short strings are not read past their
  // end. The type of the file system is not asked.
  bool unc = pszRootPath && (pszRootPath[0] == '\\' || pszRootPath[0] == '/') &&
             (pszRootPath[1] == '\\' || pszRootPath[1] == '/') && pszRootPath[2] != '.';
  return unc ? DRIVE_REMOTE : DRIVE_FIXED;
}

BOOL ml_GetDiskFreeSpaceEx(const char* pszPath, ULONGLONG* pullFreeToCaller, ULONGLONG* pullTotal,
                           ULONGLONG* pullTotalFree) {
  ML_PATH_def path;
  const char* p = ".";
  if (pszPath) {
    int r = ML_Path(pszPath, &path);
    if (r == 0) {
      ML_LOG_CONVERT_FAIL("ml_GetDiskFreeSpaceEx");
      return FALSE;
    }
    if (r < 0) return FALSE;
    p = path.sz;
  }
  struct statvfs sv;
  if (statvfs(p, &sv) != 0) {
    ML_PathFailure(p);
    return FALSE;
  }
  // The counts are in units of f_frsize, and the cast widens before the multiplication. f_bavail
  // leaves out blocks reserved for the superuser and f_bfree includes them, so the first figure
  // can be smaller: 900 and 1000 blocks of 4096 give 3686400 and 4096000.
  if (pullFreeToCaller) *pullFreeToCaller = static_cast<ULONGLONG>(sv.f_bavail) * sv.f_frsize;
  if (pullTotal) *pullTotal = static_cast<ULONGLONG>(sv.f_blocks) * sv.f_frsize;
  if (pullTotalFree) *pullTotalFree = static_cast<ULONGLONG>(sv.f_bfree) * sv.f_frsize;
  return TRUE;
}

// The cast lets numbers with the top bit set match their case label where long has 32 bits and
// would make them negative. An unlisted type gives "unknown" and is no error.
static const char* ML_FsName(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC: return "ext4";  // ext2/3/4 share the number
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case TMPFS_MAGIC: return "tmpfs";
    case NFS_SUPER_MAGIC: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0x5346544E: return "ntfs";
    case MSDOS_SUPER_MAGIC: return "vfat";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    default: return "unknown";
  }
}

BOOL ml_GetVolumeInformation(const char* pszRootPath, char* pszLabel, DWORD dwLabelSize, DWORD* pdwSerial,
                             DWORD* pdwMaxComponent, DWORD* pdwFlags, char* pszFsName, DWORD dwFsNameSize) {
  ML_PATH_def path;
  const char* p = ".";
  if (pszRootPath) {
    int r = ML_Path(pszRootPath, &path);
    if (r == 0) {
      ML_LOG_CONVERT_FAIL("ml_GetVolumeInformation");
      return FALSE;
    }
    if (r < 0) return FALSE;
    p = path.sz;
  }
  struct statfs sf;
  struct stat st;
  if (statfs(p, &sf) != 0 || stat(p, &st) != 0) {
    ML_PathFailure(p);
    return FALSE;
  }
  const char* fs = ML_FsName(sf.f_type);
  // The sizes are tested before the first output is written, so a refused call leaves the caller's
  // variables alone.
  if ((pszLabel && dwLabelSize < 1) || (pszFsName && strlen(fs) + 1 > dwFsNameSize)) {
    ML_LOG_CONVERT_FAIL_N("ml_GetVolumeInformation", 2);
    return FALSE;
  }
  // The label is reported as empty, and the serial is the device number cut to 32 bits.
  if (pszLabel) pszLabel[0] = 0;
  if (pdwSerial) *pdwSerial = static_cast<DWORD>(st.st_dev);
  if (pdwMaxComponent) *pdwMaxComponent = static_cast<DWORD>(sf.f_namelen);
  if (pdwFlags) *pdwFlags = 0x1 | 0x2 | 0x4;  // case-sensitive search, case preserved, Unicode names
  if (pszFsName) memcpy(pszFsName, fs, strlen(fs) + 1);
  return TRUE;
}

// Answers in one of three ways: a drive path and a path with two leading separators are settled
// from the text, while other paths are mapped and traced to their mount point through stat.
BOOL ml_GetVolumePathName(const char* pszPath, char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer) return FALSE;
  if (!ML_ArgFits(pszPath)) {
    ML_LOG_CONVERT_FAIL("ml_GetVolumePathName");
    return FALSE;
  }
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  std::string root;
  const char* p = pszPath;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    root = std::string(p, 2) + "\\";
  } else if (isSep(p[0]) && isSep(p[1])) {
    // "\\host\share\" or "\\.\DEVICE\": the first two components.
    size_t i = 2, parts = 0;
    std::string s(p);
    // For \\host\share\x, i goes from 2 to 7 to 13, so 13 characters are kept, closing separator
    // included. For \\host\share it also ends at 13, one past the length of 12, which is why it is
    // clamped and a separator is added.
    while (i < s.size() && parts < 2) {
      size_t j = i;
      while (j < s.size() && !isSep(s[j])) ++j;
      ++parts;
      i = j + 1;
    }
    root = s.substr(0, std::min(i, s.size()));
    if (root.empty() || !isSep(root.back())) root += "\\";
  } else {
    ML_PATH_def path;
    // 0 cannot come back here, as ML_ArgFits has passed the same text above.
    if (ML_Path(pszPath, &path) < 0) return FALSE;
    // Walk up from the deepest existing folder while the device stays.
    std::string cur = path.sz;
    // A relative path is anchored at the current folder, so that the climb below can reach "/".
    if (cur.empty() || cur[0] != '/') {
      char cwd[ML_LINUX_PATH_SIZE];
      if (!getcwd(cwd, sizeof cwd)) return FALSE;
      cur = std::string(cwd) + "/" + cur;
    }
    struct stat st;
    while (cur.size() > 1 && stat(cur.c_str(), &st) != 0) cur.resize(cur.rfind('/') ? cur.rfind('/') : 1);
    if (stat(cur.c_str(), &st) != 0) {
      PLAT_SetLastErrorFromErrno();
      return FALSE;
    }
    dev_t dev = st.st_dev;
    // Climbs while the parent is on the same device. With a disk mounted at /mnt/disk,
    // /mnt/disk/a/b goes up to /mnt/disk and stops there, because /mnt has another device number.
    while (cur.size() > 1) {
      size_t slash = cur.rfind('/');
      std::string up = slash ? cur.substr(0, slash) : "/";
      struct stat su;
      if (stat(up.c_str(), &su) != 0 || su.st_dev != dev) break;
      cur = up;
    }
    root = cur == "/" ? cur : cur + "/";
  }
  if (root.size() + 1 > dwSize) {
    ML_LOG_CONVERT_FAIL_N("ml_GetVolumePathName", 2);
    // Set after the logging, so that this code is what the caller finds.
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(pszBuffer, root.c_str(), root.size() + 1);
  return TRUE;
}
