// The repository file store as the handle manager and the file wrappers see
// it: the repository status and the file operations on repository-relative
// paths ("JOB12/MBLK0000.DAT"). The store itself (locations, the open-file
// cache, deduplicated files) registers its operations here when it starts;
// until then every repository open fails cleanly with -1 and the queries give
// their failure values. Handles are the store's own integers.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <sys/stat.h>

// Constants
// Repository status values (REPLIB_MGR_eRepositoryStatus).
#define REPLIB_MGR_STATUS_UNKNOWN 0
#define REPLIB_MGR_STATUS_OK 1
#define REPLIB_MGR_STATUS_NO_REPOSITORY 2
#define REPLIB_MGR_STATUS_MISMATCH 3
#define REPLIB_MGR_STATUS_ADDING_LOCATION 4
// File types of REP_FSI_S_GetFileType.
#define REP_FSI_FILE_TYPE_NATIVE 1
#define REP_FSI_FILE_TYPE_DEDUPED 2

// Records
// The operations a repository file store provides. Every member but
// pfnOpenSized must be set.
struct REP_FSI_STORE_def {
  int (*pfnOpen)(const char* pszPath, int iFlags, int iNoCheck);
  // Drops one user of the open file (release 1) and keeps it open in the cache.
  int (*pfnClose)(const char* pszPath, int iRelease, int iLock);
  // Closes the file when no user holds it: 0, or -1.
  int (*pfnClosePhysical)(const char* pszPath);
  int (*pfnDelete)(const char* pszPath);
  int (*pfnRead)(int iHandle, void* pBuffer, unsigned int uCount);
  int (*pfnWrite)(int iHandle, const void* pBuffer, unsigned int uCount);
  LONGLONG (*pfnSeek)(int iHandle, LONG lOffset, int iOrigin);
  LONGLONG (*pfnTell)(int iHandle);
  int (*pfnFstat)(int iHandle, struct stat* pStat);
  int (*pfnStat)(const char* pszPath, struct stat* pStat);
  LONGLONG (*pfnFilelength)(int iHandle);
  intptr_t (*pfnGetOsfHandle)(int iHandle);
  int (*pfnChsize)(int iHandle, LONGLONG llSize);
  // Full path on its location and the location id; 1, or 0 when unknown.
  int (*pfnGetFileNameLocation)(int iHandle, char* pszPathOut, DWORD dwPathOutSize, DWORD* pdwLocationId);
  // The path's type: REP_FSI_FILE_TYPE_DEDUPED or REP_FSI_FILE_TYPE_NATIVE.
  int (*pfnGetFileType)(const char* pszPath);
  // Optional: the open that takes the reservation size of a new file (low and
  // high words); when set it replaces pfnOpen.
  int (*pfnOpenSized)(const char* pszPath, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh, int iNoCheck);
};

// Globals
// The repository status: 0 unknown, 1 OK, 2 no repository defined, 3
// mismatch, 4 while a location is added. While it is 2 the file wrappers open
// only files that already exist.
extern Relaxed<DWORD> REPLIB_MGR_eRepositoryStatus;

// Operations
// Registers the store's operations (null unregisters); 1, or 0 when a member is missing.
int REP_FSI_S_RegisterStore(const REP_FSI_STORE_def* pStore);

// Opens through the store's open-file cache; the store's handle, or -1. The
// reservation size of a new file (low and high words; 0 or all ones: from
// its name) reaches a store that has a sized open only.
int REP_FSI_S_OpenFileInRepository(const char* pszPath, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh);
// The same open without the old-file migration check.
int REP_FSI_S_OpenFileInRepositoryNoCheck(const char* pszPath, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh);
// 0, or -1.
int REP_FSI_S_CloseFileInRepository(const char* pszPath, int iRelease, int iLock);
int REP_FSI_S_CloseFileInRepositoryPhysical(const char* pszPath);
// Deletes a file from its location: the store's answer (the repository's own
// store: 1 deleted, 0 not); 0 without a store.
int REP_FSI_S_DeleteFileInRepository(const char* pszPath);
int REP_FSI_S_read(int iHandle, void* pBuffer, unsigned int uCount);
int REP_FSI_S_write(int iHandle, const void* pBuffer, unsigned int uCount);
LONGLONG REP_FSI_S_seek(int iHandle, LONG lOffset, int iOrigin);
LONGLONG REP_FSI_S_tell(int iHandle);
int REP_FSI_S_fstat(int iHandle, struct stat* pStat);
int REP_FSI_S_stat(const char* pszPath, struct stat* pStat);
LONGLONG REP_FSI_S_filelength(int iHandle);
intptr_t REP_FSI_S_get_osfhandle(int iHandle);
int REP_FSI_S_chsize(int iHandle, LONGLONG llSize);
// Fills the full path and the location id of an open store handle; the path
// stays empty when the handle is not in the cache. Returns 1.
int REP_FSI_S_GetFileNameLocationInRepository(int iHandle, char* pszPathOut, DWORD dwPathOutSize,
                                              DWORD* pdwLocationId);
// 1 with the location id when the handle is open in the store, else 0.
int REP_FSI_S_GetLocationIDFromFileHandle(int iHandle, DWORD* pdwLocationId);
// 2 for a deduplicated file, else 1 (also when no store is registered).
int REP_FSI_S_GetFileType(const char* pszPath);
