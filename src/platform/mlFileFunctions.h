// File, folder and drive calls with UTF-8 server paths. Each path argument
// must convert into 2047 UTF-16 units (ml.h) and is then mapped to its Linux
// path (Root.h); a conversion failure is logged to mlLog.txt and answered with
// the failure value in the comment. Calls by handle or descriptor are plain.
#pragma once

#include "platform/FileObjects.h"
#include "platform/WinTypes.h"
#include "platform/ml.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

// Run-time open flags (the numbers callers pass to ml_open and ml_sopen; they
// differ from Linux's O_ flags and are mapped here).
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_RANDOM 0x0010
#define _O_SEQUENTIAL 0x0020
#define _O_TEMPORARY 0x0040
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_SHORT_LIVED 0x1000
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
// Permission arguments (the same bits as Linux's owner read and write).
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFREG 0x8000
// Sharing modes of ml_sopen (not enforced on Linux).
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
// Platform move flags.
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u
// Folder identifiers of ml_SHGetFolderPath.
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00
#define S_OK 0
#define E_FAIL ((LONG)0x80004005)
#define E_INVALIDARG ((LONG)0x80070057)

// Records: ml_stat and ml_fstat fill the run-time status record, which on
// Linux is struct stat (its mode bits for folders, files, owner read and
// write are the numbers above).

// Run-time library file functions
FILE* ml_fopen(const char* pszPath, const char* pszMode);                  // [NULL]
int ml_open(const char* pszPath, int iFlags, ...);                          // [-1]
int ml_sopen(const char* pszPath, int iFlags, int iShareFlag, ...);         // [-1]
int ml_access(const char* pszPath, int iMode);                              // [-1]
int ml_stat(const char* pszPath, struct stat* pStat);                       // [-1]
int ml_stati64(const char* pszPath, struct stat* pStat);                    // [-1]
int ml_fstat(int iFd, struct stat* pStat);
long long ml_filelength(int iFd);
int ml_chsize(int iFd, long long llSize);
int ml_mkdir(const char* pszPath);                                          // [-1]
int ml_rmdir(const char* pszPath);                                          // [-1]
int ml_remove(const char* pszPath);                                         // [-1]
int ml_unlink(const char* pszPath);                                         // [-1]
int ml_rename(const char* pszOld, const char* pszNew);                      // [-1]
int ml_chmod(const char* pszPath, int iMode);                               // [-1]
int ml_chdir(const char* pszPath);                                          // [-1]
char* ml_getcwd(char* pszBuffer, int iSize);                                // [NULL]
intptr_t ml_findfirst(const char* pszPattern, _finddata_t* pFind);          // [-1]
int ml_findnext(intptr_t hSearch, _finddata_t* pFind);
int ml_findclose(intptr_t hSearch);
void ml_splitpath(const char* pszPath, char* pszDrive, char* pszDir, char* pszName, char* pszExt);
void ml_makepath(char* pszPath, const char* pszDrive, const char* pszDir, const char* pszName, const char* pszExt);

// Platform file functions
HANDLE ml_CreateFile(const char* pszPath, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES* pSecurity,
                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplate);  // [INVALID_HANDLE_VALUE]
BOOL ml_ReadFile(HANDLE hFile, LPVOID pBuffer, DWORD dwToRead, LPDWORD pdwRead, OVERLAPPED* pOverlapped);
BOOL ml_WriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD dwToWrite, LPDWORD pdwWritten, OVERLAPPED* pOverlapped);
DWORD ml_SetFilePointer(HANDLE hFile, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod);
BOOL ml_GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* pInfo);
BOOL ml_SetEndOfFile(HANDLE hFile);
BOOL ml_FlushFileBuffers(HANDLE hFile);
DWORD ml_GetFileSize(HANDLE hFile, LPDWORD pdwFileSizeHigh);
DWORD ml_GetFileType(HANDLE hFile);
BOOL ml_CopyFile(const char* pszExisting, const char* pszNew, BOOL bFailIfExists);       // [0]
// Copies through "new path.XXXXX" and renames it over the target, so the
// target is either the old file or the whole new one.
BOOL ml_SafeCopyFile(const char* pszExisting, const char* pszNew, BOOL bFailIfExists);   // [0]
BOOL ml_MoveFileEx(const char* pszExisting, const char* pszNew, DWORD dwFlags);          // [0]
BOOL ml_MoveFile(const char* pszExisting, const char* pszNew);                           // [0]
// A missing file counts as deleted; other failures are logged.
BOOL ml_DeleteFile(const char* pszPath);                                                 // [0]
BOOL ml_CreateDirectory(const char* pszPath, SECURITY_ATTRIBUTES* pSecurity);            // [0]
BOOL ml_RemoveDirectory(const char* pszPath);                                            // [0]
// Only the read-only attribute has a meaning: it clears the write bits.
BOOL ml_SetFileAttributes(const char* pszPath, DWORD dwAttributes);                      // [0]
DWORD ml_GetFileAttributes(const char* pszPath);                                         // [INVALID_FILE_ATTRIBUTES]
HANDLE ml_FindFirstFile(const char* pszPattern, WIN32_FIND_DATAA* pFind);                // [INVALID_HANDLE_VALUE]
BOOL ml_FindNextFile(HANDLE hSearch, WIN32_FIND_DATAA* pFind);
BOOL ml_FindClose(HANDLE hSearch);
// The common application-data folder is PLAT_S_GetCommonAppDataFolder();
// other folders are E_INVALIDARG. At most 4096 bytes are written.
LONG ml_SHGetFolderPath(void* hwnd, int iFolder, HANDLE hToken, DWORD dwFlags, char* pszPath);  // [-1]
DWORD ml_GetCurrentDirectory(DWORD dwSize, char* pszBuffer);
BOOL ml_SetCurrentDirectory(const char* pszPath);                                        // [0]
// Paths have no short form on Linux: the path itself when it exists.
DWORD ml_GetShortPathName(const char* pszLongPath, char* pszShortPath, DWORD dwSize);    // [0]

// Drives and volumes: drive X is the folder ROOT/X.
DWORD ml_GetLogicalDrives(void);
DWORD ml_GetLogicalDriveStrings(DWORD dwSize, char* pszBuffer);
UINT ml_GetDriveType(const char* pszRootPath);                                           // [DRIVE_UNKNOWN]
BOOL ml_GetDiskFreeSpaceEx(const char* pszPath, ULONGLONG* pullFreeToCaller, ULONGLONG* pullTotal,
                           ULONGLONG* pullTotalFree);                                    // [0]
// The label is empty; the serial number is the device number; the file-system
// name is the Linux one ("ext4", "xfs", "tmpfs", ...).
BOOL ml_GetVolumeInformation(const char* pszRootPath, char* pszLabel, DWORD dwLabelSize, DWORD* pdwSerial,
                             DWORD* pdwMaxComponent, DWORD* pdwFlags, char* pszFsName, DWORD dwFsNameSize);  // [0]
// The root that holds a path: "X:\" for drive paths, "\\host\share\" for
// network paths, the Linux mount point (with a trailing slash) otherwise.
BOOL ml_GetVolumePathName(const char* pszPath, char* pszBuffer, DWORD dwSize);          // [0]
