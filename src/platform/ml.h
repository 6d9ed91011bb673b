// The portable text layer: all text inside the server is UTF-8, zero-terminated
// and measured in bytes. Every system call that takes or returns text goes
// through an ml_ wrapper, which keeps the contract of this header:
//   - each text argument must fit a 4096-byte UTF-16 buffer, that is at most
//     2047 UTF-16 units; a text that does not convert is never cut: the wrapper
//     writes "NAME has failed to convert at %d line, file: %s" to mlLog.txt
//     and returns the failure value of its kind without calling the system;
//   - returned text is received in 2048 UTF-16 units unless said otherwise and
//     converted into the caller's buffer, whose size the caller gives in bytes;
//   - conversions and logging never change the thread's last error, except a
//     failed UTF-8 decoding in ml_ConvertMultiSzUTF8toUTF16.
// On Linux the system takes UTF-8 itself, so the wrappers only measure their
// arguments with the codec below; the limits and failure values stay.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

// Sizes of the layer.
#define ML_MAX_CHAR 2048               // largest buffer converted in place, bytes
#define ML_CONVERT_BUFFER_SIZE 4096    // UTF-16 buffer of one text argument, bytes
#define ML_CONVERT_BUFFER_UNITS 2048   // the same in UTF-16 units (terminator included)
#define ML_RETURN_BUFFER_UNITS 2048    // returned text, UTF-16 units
#define ML_HOST_NAME_SIZE 520          // UTF-8 host name of the per-thread host record
#define ML_FIND_NAME_SIZE 260          // name field of the find records, bytes
#define ML_FIND_ALT_NAME_SIZE 14       // alternate (short) name field, bytes

// Attribute bits of the run-time find record.
#define _A_NORMAL 0x00
#define _A_RDONLY 0x01
#define _A_HIDDEN 0x02
#define _A_SYSTEM 0x04
#define _A_SUBDIR 0x10
#define _A_ARCH 0x20

// Run-time find record, 8-bit form with a UTF-8 name. Times are seconds since
// 1970. The size is 64-bit here so that large repository files report their
// true size.
struct _finddata_t {
  unsigned int attrib;
  int32_t time_create;
  int32_t time_access;
  int32_t time_write;
  uint64_t size;
  char name[ML_FIND_NAME_SIZE];
};

// Its UTF-16 form.
struct _wfinddata_t {
  unsigned int attrib;
  int32_t time_create;
  int32_t time_access;
  int32_t time_write;
  uint64_t size;
  WCHAR name[ML_FIND_NAME_SIZE];
};

// Platform find record, 8-bit form with UTF-8 names; times are 100-ns
// intervals since 1601.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[ML_FIND_NAME_SIZE];
  char cAlternateFileName[ML_FIND_ALT_NAME_SIZE];
};

// Its UTF-16 form.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[ML_FIND_NAME_SIZE];
  WCHAR cAlternateFileName[ML_FIND_ALT_NAME_SIZE];
};

// Time-zone record in UTF-8 form (bias in minutes, UTC = local + bias).
struct ML_TIME_ZONE_INFORMATION_def {
  int32_t Bias;
  char StandardName[128];
  SYSTEMTIME StandardDate;
  int32_t StandardBias;
  char DaylightName[128];
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias;
};

// Operating-system version record, 8-bit extended layout.
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// Conversion routines: 1 on success, 0 on failure unless said otherwise. Sizes
// are in bytes; UTF-16 lengths in units; -1 for one zero-terminated text.
int ml_ConvertUTF8toUTF16(const char* pszUtf8, WCHAR* pwszUtf16, int iSize);
int ml_ConvertMultiSzUTF8toUTF16(const char* pszUtf8, int iLength, WCHAR* pwszUtf16, int iSize);
int ml_ConvertUTF16toUTF8(const WCHAR* pwszUtf16, char* pszUtf8, int iSize);
int ml_ConvertMultiSzUTF16toUTF8(const WCHAR* pwszUtf16, int iLength, char* pszUtf8, int iSize);
int ml_ConvertInBufUTF16toUTF8(void* pBuffer, int iSize);
int ml_ConvertInBufUTF8toUTF16(void* pBuffer, int iSize);
int ml_GetReqSizetoConvertUTF8toUTF16(const char* pszUtf8);
int ml_GetReqSizetoConvertMultiSzUTF8toUTF16(const char* pszUtf8, int iLength);
int ml_GetReqSizetoConvertUTF16toUTF8(const WCHAR* pwszUtf16);
int ml_GetReqSizetoConvertMultiSzUTF16toUTF8(const WCHAR* pwszUtf16, int iLength);
int ml_GetUTF8BomBytes(void* pBuffer, DWORD* pdwSize);
// The system's 8-bit code page is UTF-8 on Linux: these check the text and
// copy it within the size.
int ml_ConvertCurrCodePagetoUTF8(const char* pszCodePage, char* pszUtf8, int iSize);
int ml_ConvertUTF8toCurrCodePage(const char* pszUtf8, char* pszCodePage, int iSize);
int ml_SizeOfCurrentChar(const char* psz);
char* ml_CharNext(const char* psz);
int ml_ConvertFindData16to8(const _wfinddata_t* pWide, _finddata_t* pNarrow);
int ml_ConvertWIN32FindData16to8(const WIN32_FIND_DATAW* pWide, WIN32_FIND_DATAA* pNarrow);

// Length in UTF-16 units of a UTF-16 text without its terminator (0 for null).
size_t ml_wcslen(const WCHAR* pwsz);
