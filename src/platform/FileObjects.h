// Files behind HANDLE: an open file, folder, image or device as a waitable
// object holding a Linux descriptor, and the handle calls on it. CloseHandle
// closes it. Opening by path is ml_CreateFile (mlFileFunctions.h), which maps
// the server's path text and hands the Linux path to PLAT_CreateFile.
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

#include <string>

// Constants: the flags CreateFile knows beyond WinTypes.h.
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_TYPE_UNKNOWN 0
#define FILE_TYPE_DISK 1
#define FILE_TYPE_CHAR 2
#define FILE_TYPE_PIPE 3
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// Records
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;      // with OffsetHigh: the file position of this transfer
  DWORD OffsetHigh;
  HANDLE hEvent;     // set when the transfer is done, when given
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

// An open file behind a HANDLE.
struct FILE_OBJECT_def : PLAT_OBJECT_def {
  int iFd = -1;
  bool flDeleteOnClose = false;
  std::string sPath;  // Linux path, kept for delete-on-close
  BOOL Close() override;
  // A file handle counts as signalled: its transfers are synchronous.
  DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }
};

// Operations

// Opens a Linux path with the system's access, sharing, disposition and
// flags. Sharing modes are not enforced on Linux. INVALID_HANDLE_VALUE and the
// last error on failure; CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS
// when the file existed, else ERROR_SUCCESS.
HANDLE PLAT_CreateFile(const char* pszLinuxPath, DWORD dwDesiredAccess, DWORD dwShareMode, DWORD dwCreationDisposition,
                       DWORD dwFlagsAndAttributes);
// Wraps a descriptor (the handle owns it from then on); null on failure.
HANDLE PLAT_HandleFromFd(int iFd);
// The descriptor behind a file handle, -1 when it is none.
int PLAT_FdFromHandle(HANDLE h);
// The file object behind a handle, null (ERROR_INVALID_HANDLE) when none.
FILE_OBJECT_def* PLAT_FileFromHandle(HANDLE h);

BOOL ReadFile(HANDLE hFile, LPVOID pBuffer, DWORD dwToRead, LPDWORD pdwRead, OVERLAPPED* pOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD dwToWrite, LPDWORD pdwWritten, OVERLAPPED* pOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistance, LARGE_INTEGER* pliNewPointer, DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD pdwFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* pliFileSize);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL SetEndOfFile(HANDLE hFile);
BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* pInfo);
DWORD GetFileType(HANDLE hFile);

// Times: Linux seconds and nanoseconds to the 100-ns count since 1601.
FILETIME PLAT_FileTimeFromUnix(int64_t llSeconds, long lNanoseconds);
// The system attributes of a Linux status: directory, read-only (no write
// bit) and archive for other files.
DWORD PLAT_AttributesFromMode(unsigned int uMode);
