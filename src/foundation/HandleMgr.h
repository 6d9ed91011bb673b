// The handle manager: one space of integer file handles over operating-system
// files (opened through the file wrappers, FileWrappers.h) and repository
// files (paths beginning with "REP:/", opened through the repository file
// store, repository/RepFSI.h). Callers read, write, seek and close by handle
// whatever the kind of file.
//
// One lock, HANDLE_MGR_hObjectListProtectionSemaphore, is held around the
// look-up and the whole underlying call of every handle operation, so all
// reads, writes and seeks of all files are serialised; opening is not under
// it. Handles start at 101 and stay within 101 to 0x7FFFFFFF: after the top
// the count wraps to 101 again and skips handles still open, so a handle is
// never negative, 0 or -1, and never one that is live.
//
// Open paths are also counted by name (a name record per distinct case- and
// slash-folded CRC of the path), so that a physical close of a repository
// file that is still open through a handle is noticed.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <sys/stat.h>

// Constants
#define HANDLE_MGR_FS_TYPE_OS 256
#define HANDLE_MGR_FS_TYPE_REPOSITORY 512
#define HANDLE_MGR_OBJECT_IDENTIFIER 0x12345678u
#define HANDLE_MGR_PATH_SIZE 520
#define HANDLE_MGR_DB_NAME_SIZE 524
#define HANDLE_MGR_REPOSITORY_PREFIX "REP:/"
#define HANDLE_MGR_FIRST_HANDLE 101
#define HANDLE_MGR_LAST_HANDLE 0x7FFFFFFF
#define HANDLE_MGR_HASH_BUCKETS 2048
#define HANDLE_MGR_OBJECTS_POOL_NAME "HANDLE_MGR_ObjetcsPool"
#define HANDLE_MGR_OBJECTS_POOL_INITIAL 10000
#define HANDLE_MGR_OBJECTS_POOL_GROWTH 100
#define HANDLE_MGR_DB_OBJECTS_POOL_NAME "HANDLE_MGR_DB_ObjetcsPool"
#define HANDLE_MGR_DB_OBJECTS_POOL_INITIAL 2048
#define HANDLE_MGR_DB_OBJECTS_POOL_GROWTH 256
#define HANDLE_MGR_DB_FILE_TABLE_NAME "HANDLE_MGR_DB_FileHashTable"
#define HANDLE_MGR_DB_CRC_TABLE_NAME "HANDLE_MGR_DB_CRCHashTable"

// Records
// The object behind one handle.
struct HANDLE_MGR_FILE_OBJECT_def {
  LIST_ENTRY sLinks;                    // list linkage, never set by the manager
  DWORD dwKind;                         // HANDLE_MGR_FS_TYPE_OS or HANDLE_MGR_FS_TYPE_REPOSITORY
  INT iFsHandle;                        // the wrapper's descriptor or the store's handle
  DWORD dwIdentifier;                   // HANDLE_MGR_OBJECT_IDENTIFIER while open, 0 once closed
  char szPath[HANDLE_MGR_PATH_SIZE];    // as opened, without "REP:/" for repository files
  DWORD flHeapAlloc;                    // 1: from the heap (opened before the manager was initialised)
  DWORD dwFileType;                     // the store's type of the path: 2 deduplicated, 1 native
};

// One distinct open path and the number of handles open on it.
struct HANDLE_MGR_DB_NAME_def {
  char szPath[HANDLE_MGR_DB_NAME_SIZE];
  DWORD dwOpenCount;
};

// Globals
extern MEM_POOL_def HANDLE_MGR_ObjetcsPool;
// Held around every handle operation's look-up and call (see the top of this file).
extern M_SEMAPHORE_HANDLE_def* HANDLE_MGR_hObjectListProtectionSemaphore;
extern Published<DWORD> flInitPassed;
extern struct HASH_TABLE_def* HANDLE_MGR_DB_pIncHashTable;
extern struct HASH_TABLE_def* HANDLE_MGR_DB_pCRCHashTable;
// Guards HANDLE_MGR_DB_pCRCHashTable and the open counts of its name records.
extern M_SEMAPHORE_HANDLE_def* HANDLE_MGR_DB_CRCHashTableSemaphore;
extern MEM_POOL_def HANDLE_MGR_DB_ObjetcsPool;
// Guards the handle counter: the choice of the next free handle number.
extern M_SEMAPHORE_HANDLE_def* HANDLE_MGR_DB_hHashValueSemaphore;

// Operations
// Creates the object pool, the lock and the handle database (memory pools and
// hash tables must be up); 1, or 0. A second call returns 1.
int HANDLE_MGR_S_Init(void);

// Opens a file: a handle, or -1. The no-check flag goes to the OS wrapper only.
int HANDLE_MGR_Open(const char* pszPath, int iFlags, int iNoCheck);
// The same without the old-file migration check.
int HANDLE_MGR_OpenNoCheck(const char* pszPath, int iFlags, int iNoCheck);
// Shared open of an operating-system file; -1 for a "REP:/" path.
int HANDLE_MGR_SOpen(const char* pszPath, int iFlags, int iShare, int iPermission);
// HANDLE_MGR_Open with create and truncate added.
int HANDLE_MGR_Create(const char* pszPath, int iFlags, int iNoCheck);
// HANDLE_MGR_Open of "REP:/" followed by the repository-relative path.
int HANDLE_MGR_OpenFileInRepository(const char* pszPath, int iFlags, DWORD dwReserved1, DWORD dwReserved2);

// Releases a handle: a repository file 0 or -1 (the store keeps it open in its
// cache), an OS file 1 closed or 0; -1 for an unknown or closed handle.
int HANDLE_MGR_Close(int iHandle);
// Closes the handle, then the repository file physically; the latter's result, or -1.
int HANDLE_MGR_CloseAndFlush(int iHandle);
// Physically closes a repository file by its repository-relative path; 0, or -1.
int HANDLE_MGR_CloseByName(const char* pszPath);

int HANDLE_MGR_read(int iHandle, void* pBuffer, unsigned int uCount);
int HANDLE_MGR_write(int iHandle, const void* pBuffer, unsigned int uCount);
// Origin 0 start, 1 current, 2 end; the new position, or -1.
LONGLONG HANDLE_MGR_lseek(int iHandle, LONG lOffset, int iOrigin);
LONGLONG HANDLE_MGR_tell(int iHandle);
int HANDLE_MGR_fstat(int iHandle, struct stat* pStat);
// By path: "REP:/" paths through the store, others through the OS wrapper; 0, or -1.
int HANDLE_MGR_stat(const char* pszPath, struct stat* pStat);
LONGLONG HANDLE_MGR_filelength(int iHandle);
intptr_t HANDLE_MGR_get_osfhandle(int iHandle);
int HANDLE_MGR_chsize(int iHandle, LONGLONG llSize);

// For a repository file the store's full path and location id (the store's
// answer); -1 for an OS file or an unknown handle.
int HANDLE_MGR_GetFileNameLocationInRepository(int iHandle, char* pszPathOut, DWORD dwPathOutSize,
                                               DWORD* pdwLocationId);
// 1 with the id of the location holding a repository file, else 0.
int HANDLE_MGR_S_GetLocationIDFromHandle(int iHandle, DWORD* pdwLocationId);
// The file type recorded at open (2 deduplicated, 1 native), 0 for an unknown handle.
int HANDLE_MGR_S_GetType(int iHandle);
// The recorded file-system handle, -1 for an unknown handle.
int HANDLE_MGR_S_GetOSHandle(int iHandle);
// Writes the object behind a handle to the trace; 1, or 0 for an unknown handle.
int HANDLE_MGR_S_PrintHandleInformation(int iHandle);
// Deletes a repository job file through the store.
int HANDLE_MGR_DeleteFileInRepository(const char* pszPath);
// The object registered under *piHandle, or null.
HANDLE_MGR_FILE_OBJECT_def* HANDLE_MGR_DB_S_GetFileObjectByHandle(const int* piHandle);

// Sets the handle counter so that the next handle is the one after dwLast
// (wrapped into 101 ... 0x7FFFFFFF); for tests of the wrap.
void HANDLE_MGR_DB_S_SetHandleCounter(DWORD dwLast);
