// File handles over Linux descriptors.
#include "platform/FileObjects.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Sets iFd to -1, so a second call does nothing and returns TRUE. A failed close is reported but
// not retried, as Linux has released the descriptor even then.
BOOL FILE_OBJECT_def::Close() {
  BOOL ok = TRUE;
  if (iFd >= 0) {
    if (flDeleteOnClose && !sPath.empty()) unlink(sPath.c_str());
    if (close(iFd) != 0) ok = FALSE;
    iFd = -1;
  }
  return ok;
}

FILETIME PLAT_FileTimeFromUnix(int64_t llSeconds, long lNanoseconds) {
  // FILETIME counts 100 ns units from 1601, so 1 s and 250 ns become (1 + PLAT_EPOCH_DIFF_SECS) *
  // 10000000 + 2. Seconds before 1970 work as well, because the unsigned sum wraps back into
  // range.
  uint64_t t = (static_cast<uint64_t>(llSeconds) + PLAT_EPOCH_DIFF_SECS) * 10000000ULL +
               static_cast<uint64_t>(lNanoseconds / 100);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

DWORD PLAT_AttributesFromMode(unsigned int uMode) {
  DWORD a = S_ISDIR(uMode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // Read-only means that nobody has a write bit: 0444 sets it, 0644 does not. The caller's own
  // rights play no part.
  if ((uMode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

// Entry check shared by the file calls: sets the last error for a handle of another kind and for a
// file already closed.
FILE_OBJECT_def* PLAT_FileFromHandle(HANDLE h) {
  auto* f = dynamic_cast<FILE_OBJECT_def*>(PLAT_ObjectFromHandle(h));
  if (!f || f->iFd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return f;
}

// Unlike PLAT_FileFromHandle, this leaves the last error alone and answers -1.
int PLAT_FdFromHandle(HANDLE h) {
  auto* f = dynamic_cast<FILE_OBJECT_def*>(PLAT_ObjectFromHandle(h));
  return f ? f->iFd : -1;
}

// The new object owns iFd from here on: its Close closes the descriptor, so the caller must not.
HANDLE PLAT_HandleFromFd(int iFd) {
  if (iFd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* f = new FILE_OBJECT_def();
  f->iFd = iFd;
  return f;
}

// The share mode is ignored. Failure returns INVALID_HANDLE_VALUE, not null as PLAT_HandleFromFd
// does.
HANDLE PLAT_CreateFile(const char* pszLinuxPath, DWORD dwDesiredAccess, DWORD, DWORD dwCreationDisposition,
                       DWORD dwFlagsAndAttributes) {
  bool rd = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool wr = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  int flags = O_CLOEXEC | (wr ? (rd ? O_RDWR : O_WRONLY) : O_RDONLY);
  if (dwFlagsAndAttributes & (FILE_FLAG_WRITE_THROUGH)) flags |= O_DSYNC;
  mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  bool existed = false;
  int fd = -1;
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      fd = open(pszLinuxPath, flags | O_CREAT | O_EXCL, mode);
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // An exclusive create tells a new file from an existing one, which a plain O_CREAT would
      // not. If the file vanishes between the two opens (EEXIST, then ENOENT), the pair is tried
      // again, up to 8 times.
      for (int tries = 0; tries < 8 && fd < 0; ++tries) {
        fd = open(pszLinuxPath, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) break;
        fd = open(pszLinuxPath, flags | (dwCreationDisposition == CREATE_ALWAYS ? O_TRUNC : 0));
        if (fd >= 0) existed = true;
        else if (errno != ENOENT) break;
      }
      break;
    case OPEN_EXISTING:
      fd = open(pszLinuxPath, flags);
      break;
    case TRUNCATE_EXISTING:
      fd = open(pszLinuxPath, flags | O_TRUNC);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    int e = errno;
    SetLastError(e == EISDIR ? ERROR_ACCESS_DENIED : PLAT_ErrorFromErrnoForPath(e, pszLinuxPath));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // Linux opens a directory for reading without complaint, so it is refused here unless backup
  // semantics were asked for.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FILE_OBJECT_def();
  f->iFd = fd;
  if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
    f->flDeleteOnClose = true;
    // Close unlinks by name and needs the path; for other files sPath stays empty.
    f->sPath = pszLinuxPath;
  }
  // Set on success as well: ERROR_ALREADY_EXISTS is how a caller learns that CREATE_ALWAYS or
  // OPEN_ALWAYS met an existing file.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return f;
}

// Repeats short reads until dwToRead bytes are in or read returns 0, so end of file is TRUE with a
// smaller count. After an error *pdwRead still tells how many bytes came in before it.
BOOL ReadFile(HANDLE hFile, LPVOID pBuffer, DWORD dwToRead, LPDWORD pdwRead, OVERLAPPED* pOverlapped) {
  if (pdwRead) *pdwRead = 0;
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return FALSE;
  char* p = static_cast<char*>(pBuffer);
  // OffsetHigh 1 and Offset 16 give 4294967312. The pread below leaves the descriptor's own
  // position unchanged.
  off_t off = pOverlapped ? static_cast<off_t>((static_cast<uint64_t>(pOverlapped->OffsetHigh) << 32) | pOverlapped->Offset)
                          : 0;
  DWORD done = 0;
  while (done < dwToRead) {
    ssize_t n = pOverlapped ? pread(f->iFd, p + done, dwToRead - done, off + done) : read(f->iFd, p + done, dwToRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      PLAT_SetLastErrorFromErrno();
      if (pdwRead) *pdwRead = done;
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (pdwRead) *pdwRead = done;
  if (pOverlapped) {
    pOverlapped->InternalHigh = done;
    if (pOverlapped->hEvent) SetEvent(pOverlapped->hEvent);
  }
  return TRUE;
}

// Goes on after short writes, so TRUE means that all dwToWrite bytes were accepted.
BOOL WriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD dwToWrite, LPDWORD pdwWritten, OVERLAPPED* pOverlapped) {
  if (pdwWritten) *pdwWritten = 0;
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return FALSE;
  const char* p = static_cast<const char*>(pBuffer);
  off_t off = pOverlapped ? static_cast<off_t>((static_cast<uint64_t>(pOverlapped->OffsetHigh) << 32) | pOverlapped->Offset)
                          : 0;
  DWORD done = 0;
  while (done < dwToWrite) {
    ssize_t n = pOverlapped ? pwrite(f->iFd, p + done, dwToWrite - done, off + done)
                            : write(f->iFd, p + done, dwToWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      PLAT_SetLastErrorFromErrno();
      if (pdwWritten) *pdwWritten = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (pdwWritten) *pdwWritten = done;
  // The transfer is already complete, so the event is signalled before the call returns.
  if (pOverlapped) {
    pOverlapped->InternalHigh = done;
    if (pOverlapped->hEvent) SetEvent(pOverlapped->hEvent);
  }
  return TRUE;
}

// Common part of both pointer calls; *pllNew is set only on success.
static BOOL ML_Seek(FILE_OBJECT_def* f, int64_t llDistance, DWORD dwMoveMethod, int64_t* pllNew) {
  int whence;
  switch (dwMoveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  off_t r;
  if (whence == SEEK_END) {
    // Block devices report their size through an ioctl, not lseek on all
    // kernels; take the size and seek from the start.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f, &size)) return FALSE;
    // Size 100 and distance -101 would lead to -1, which is refused before lseek sees it.
    if (size.QuadPart + llDistance < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return FALSE;
    }
    r = lseek(f->iFd, static_cast<off_t>(size.QuadPart + llDistance), SEEK_SET);
  } else {
    r = lseek(f->iFd, static_cast<off_t>(llDistance), whence);
  }
  if (r < 0) {
    if (errno == EINVAL)
      SetLastError(ERROR_NEGATIVE_SEEK);
    else
      PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  *pllNew = r;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With a high part the two halves form one signed 64-bit distance; the uint32_t casts keep a
  // negative low half from filling the upper bits. High 1 and low -1 give 8589934591, while low -1
  // alone means one byte back.
  int64_t dist = plDistanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*plDistanceHigh)) << 32) |
                                                       static_cast<uint32_t>(lDistance))
                                : static_cast<int64_t>(lDistance);
  int64_t pos;
  if (!ML_Seek(f, dist, dwMoveMethod, &pos)) return INVALID_SET_FILE_POINTER;
  if (plDistanceHigh) *plDistanceHigh = static_cast<LONG>(pos >> 32);
  else if (pos > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A low half of 0xFFFFFFFF looks like the error value; the cleared last error tells callers that
  // the position is valid.
  if (static_cast<DWORD>(pos) == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistance, LARGE_INTEGER* pliNewPointer, DWORD dwMoveMethod) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return FALSE;
  int64_t pos;
  if (!ML_Seek(f, liDistance.QuadPart, dwMoveMethod, &pos)) return FALSE;
  if (pliNewPointer) pliNewPointer->QuadPart = pos;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* pliFileSize) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f || !pliFileSize) return FALSE;
  struct stat st;
  if (fstat(f->iFd, &st) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  // fstat gives no useful size for a block device, so the kernel is asked for its length in bytes.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(f->iFd, BLKGETSIZE64, &bytes) != 0) {
      PLAT_SetLastErrorFromErrno();
      return FALSE;
    }
    pliFileSize->QuadPart = static_cast<LONGLONG>(bytes);
  } else {
    pliFileSize->QuadPart = st.st_size;
  }
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD pdwFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (pdwFileSizeHigh) *pdwFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  // Same ambiguity as in SetFilePointer: a size whose low half is 0xFFFFFFFF is told from a
  // failure by the cleared last error.
  if (static_cast<DWORD>(size.QuadPart) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL FlushFileBuffers(HANDLE hFile) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return FALSE;
  if (fsync(f->iFd) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

// Makes the current position the new end: at position 100 a 300-byte file is cut to 100 bytes, and
// a 50-byte file grows with zeros.
BOOL SetEndOfFile(HANDLE hFile) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return FALSE;
  off_t pos = lseek(f->iFd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->iFd, pos) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* pInfo) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f || !pInfo) return FALSE;
  struct stat st;
  if (fstat(f->iFd, &st) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  LARGE_INTEGER size;
  size.QuadPart = st.st_size;
  // A failed query leaves st_size in place, so its result is not checked.
  if (S_ISBLK(st.st_mode)) GetFileSizeEx(hFile, &size);
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->dwFileAttributes = PLAT_AttributesFromMode(st.st_mode);
  // struct stat carries no creation time, so the last write time stands in.
  pInfo->ftCreationTime = PLAT_FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  pInfo->ftLastAccessTime = PLAT_FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  pInfo->ftLastWriteTime = PLAT_FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  pInfo->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  pInfo->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  pInfo->nFileSizeLow = static_cast<DWORD>(size.QuadPart);
  pInfo->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // The 64-bit inode is split into halves. Device and inode together identify a file, so two
  // handles can be compared by these fields.
  pInfo->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  pInfo->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

DWORD GetFileType(HANDLE hFile) {
  FILE_OBJECT_def* f = PLAT_FileFromHandle(hFile);
  if (!f) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (fstat(f->iFd, &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  // What is left counts as disk: regular files, but also directories and block devices.
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_DISK;
}
