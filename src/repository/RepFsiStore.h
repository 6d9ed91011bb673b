// The repository file store: where a repository-relative name
// ("JOB7\MBLK0003.DAT") lies among the locations, or where a new file goes;
// the open-file cache that lets the many short-lived handles of one file
// share one operating-system open; the space reserved per (location, job) for
// megablock files being written; and the operations across all locations.
//
// A new file goes first to the job's own primary locations, then to the
// first location (in list order, the data folder never) that exists with the
// file, then to the first with room: free space beyond its reservations
// greater than the reservation size plus 1 GiB. A location chosen that last
// way moves to the back of the list, so new files go round robin.
//
// Locks, in order: the location-list lock (ReplibListMgr.h), then
// REP_FSI_hOpenFilesCacheSemaphore (the cache, its count and the reservation
// list), then the location database's own. Cached entries are idle when no
// handle holds them; idle files stay open until 64 or more are cached at an
// open, space runs short, or an explicit close.
//
// A megablock data file written natively reaches the disk (fdatasync)
// before it is closed, and its physical close (the one that ends a
// megablock) flushes it even while another handle holds it, outside the
// cache lock: a megablock is counted complete only after that close.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/WinTypes.h"
#include "foundation/RepFSI.h"

#include <atomic>

// Constants
#define REP_FSI_NAME_SIZE 255
#define REP_FSI_PATH_SIZE 520
#define REP_FSI_DEFAULT_RESERVATION 0x8000000ull
#define REP_FSI_CONTROL_RESERVATION 0x12800ull
#define REP_FSI_SIGNATURE_RESERVATION 0x8800ull
#define REP_FSI_JOB_FILE_RESERVATION 0x200000ull
#define REP_FSI_HISTORY_RESERVATION 2048ull
#define REP_FSI_FREE_SPACE_MARGIN 0x40000000ull
#define REP_FSI_CACHE_EVICTION_COUNT 64
#define REP_FSI_CACHE_WARNING_COUNT 512
#define REP_FSI_PROBE_FILE_NAME "{}dummy.txt"
// Open flags in the run-time library's values.
#define REP_FSI_O_WRONLY 0x0001
#define REP_FSI_O_RDWR 0x0002
#define REP_FSI_O_APPEND 0x0008
#define REP_FSI_O_CREAT 0x0100
// The close queue of deduplicated files.
#define REP_FSI_CLOSE_QUEUE_NAME "REP_FSI_sCloseDedupeFileMessageQueue"
#define REP_FSI_CLOSE_THREAD_NAME "tCloseDedupeFiles"
// Directory renames: attempts and the pause before each retry.
#define REP_FSI_RENAME_ATTEMPTS 5
#define REP_FSI_RENAME_RETRY_MS 20000
// The continuous-data folder kept by a removal without all.
#define REP_FSI_CDP_FOLDER_NAME "ContSnap"

// Records
// One open file of the cache.
struct REP_FSI_OPEN_FILE_INFORMATION_def {
  LIST_ENTRY sLinks;
  INT hFile;             // the descriptor (native) or the deduplicating store's handle
  DWORD flInUse;         // 1 while a handle holds the file
  DWORD dwOpenCount;     // handles holding it
  DWORD dwFlags;         // the first open's flags
  char szName[REP_FSI_NAME_SIZE];  // the converted repository-relative name
  char szFullPath[REP_FSI_PATH_SIZE];
  QWORD qwSizeAtOpen;
  DWORD dwLocationID;
  DWORD dwFileType;      // 1 native, 2 deduplicated
};

// The megablock files of one job on one location and the space they reserve.
struct REP_FSI_LOCATION_OPEN_FILES_def {
  LIST_ENTRY sLinks;
  DWORD dwOpenFiles;
  DWORD dwCompletedFiles;
  DWORD dwJobID;
  QWORD qwReservedBytes;
  DWORD dwLocationID;
};

#pragma pack(push, 1)
// A close request of a deduplicated file (263 bytes).
struct REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def {
  INT hFile;
  DWORD dwFlags;
  char szName[REP_FSI_NAME_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def) == 263, "the close request is 263 bytes");

// A source of a megablock's count of valid blocks (job, megablock, out count): 1, or 0.
typedef int (*REP_FSI_VALID_BLOCKS_SOURCE_def)(DWORD dwJobId, DWORD dwMegablock, DWORD* pdwCount);

// Globals
// Guards the open-files cache and the per-location open-file reservations (the two
// lists below); taken after REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore.
extern M_SEMAPHORE_HANDLE_def* REP_FSI_hOpenFilesCacheSemaphore;
extern LIST_ENTRY REP_FSI_sOpenFilesListEntry;
extern LIST_ENTRY REP_FSI_sRepositoryLocationOpenFileList;
extern MEM_POOL_def FSI_sOpenFilesInformationMemoryPool;
extern MEM_POOL_def REP_FSI_sRepositoryLocationOpenFileMemoryPool;
extern DWORD REP_FSI_dwNumberOfOpenFiles;  // guarded by the cache lock
extern MSGQ_def* REP_FSI_sCloseDedupeFileMessageQueue;

// Operations: start-up and stop
int REP_FSI_S_Init(void);
// Closes every cached file and stops the close thread (tests and shutdown); 1.
int REP_FSI_S_Stop(void);

// Operations: resolution and placement
int REP_FSI_S_GetFullPath(const char* pszName, DWORD* pdwLocationID, char* pszRootPath, DWORD dwRootSize,
                          char* pszFullPath, DWORD dwFullSize, DWORD* pflExists, int flForWrite, QWORD* pqwSize,
                          DWORD* pflFound, const char* pszJobLocations, DWORD dwJobID);
int REP_FSI_IsFreeSpaceInLocationBigEnough(DWORD dwLocationID, QWORD qwSize);
// The reservation size of a name (the default size given): see the table of sizes.
QWORD REP_FSI_S_ReservationSizeOfName(const char* pszName);
// The bytes reserved on a location, over all jobs (takes the cache lock).
QWORD REP_FSI_S_GetLocationReservedBytes(DWORD dwLocationID);

// The store's operations as registered with the handle manager's front
// (RepFSI.h); the front passes the reservation size to this store's open.
extern const REP_FSI_STORE_def REP_FSI_sStore;

// Operations: the cache
// Behind REP_FSI_S_CloseFileInRepository and ..Physical of the front (take-lock 0: the caller holds the cache lock).
int REP_FSI_CloseFile(const char* pszName, int iRelease, int iLock);
int REP_FSI_CloseFilePhysical(const char* pszName);
// Behind REP_FSI_S_DeleteFileInRepository: 1 when deleted, else 0.
int REP_FSI_DeleteFile(const char* pszName);
int REP_FSI_S_OpenFileInRepositoryBase(const char* pszName, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh,
                                       int flNoCheck);
int REP_FSI_S_CloseAllFilesInRepository(const char* pszPrefix);
int REP_FSI_CloseAllFilesInRepository(const char* pszPrefix, int flForce);
int REP_FSI_S_DecrementRepositoryLocationOpenFileForJob(const char* pszName, DWORD dwJobID);
int REP_FSI_S_DecrementRepositoryLocationOpenFilesForJob(DWORD dwJobID);
// The file's size: the store's for a deduplicated path, else its status size; 0 when unknown.
QWORD REP_FSI_GetFileSize(const char* pszFullPath);
int REP_FSI_GetObjectName(int iFd, char* pszOut, DWORD dwSize);
int REP_FSI_GetObjectNameBy_osfhandle(intptr_t hHandle, char* pszOut, DWORD dwSize);
// Every run of '\' and '/' becomes one '/'; a path opening with exactly two
// backslashes keeps them and its runs become one '\'.
void REP_FSI_ChangeSlashes(char* pszPath);

// Operations: deduplicated files
int REP_FSI_S_IsDedupedFile(const char* pszName);
void REP_FSI_S_ConvertToDedupeIfNeeded(const char* pszName, char* pszOut);
int REP_FSI_FileOpen(const char* pszFullPath, int iFlags, int iType, int flNoCheck);
int REP_FSI_FileClose(REP_FSI_OPEN_FILE_INFORMATION_def* psEntry);
QWORD REP_FSI_S_GetDedupeFileSize(const char* pszName);
int REP_FSI_CloseDedupeFileAndSendLastIOIfFinished(int hFile, const char* pszName, DWORD dwFlags);
// Replaces the source of valid-block counts (null: the block maps').
void REP_FSI_S_SetValidBlocksSource(REP_FSI_VALID_BLOCKS_SOURCE_def pfn);

// Operations across locations
int REP_FSI_S_RenameFileInRepository(const char* pszNew, const char* pszOld);
int REP_FSI_S_RemoveFileInRepository(const char* pszName);
int REP_FSI_S_RemoveSubDirectoriesInRepository(const char* pszDir, int flAll);
int REP_FSI_S_ForceRemoveSubDirectoriesInRepository(const char* pszDir);
int REP_FSI_S_RenameSubDirectoriesInRepository(const char* pszNew, const char* pszOld);
int REP_FSI_S_DoesDirectoryExistInRepository(const char* pszPath);
int REP_FSI_S_DoesFileExistInRepository(const char* pszPath);
int REP_FSI_S_OpenCloseFilesInRepositoryFolder(const char* pszDir);
const char* REP_FSI_S_GetNextRepositoryLocation(const char* pszPrevious);
int REP_FSI_SpreadFileOnRepository(const char* pszSource, const char* pszSubPath, int flTakeSanityLock);
int REP_FSI_S_SpreadDirectoryOnRepository(const char* pszSource, const char* pszSubDir,
                                          int (*pfnCheck)(const char* pszSource, const char* pszDest),
                                          int flTakeSanityLock);
int REP_FSI_S_PrintRepositoryStatus(void);

// Job files (their primary locations; no mirror copies are kept)
int REP_FILE_LOCATION_S_GetLocationPathForFile(const char* pszName, DWORD* pdwPrimaryID, char* pszPrimaryPath,
                                               DWORD* pdwMirrorID, char* pszMirrorPath, const char* pszJobLocations,
                                               int flMount);
int REP_FILE_LOCATION_S_GetLocationPath(DWORD dwLocationID, char* pszRoot);
int REP_FSI_INTERNAL_RestoreFilePrimaryToMirror(const char* pszName);
