// The repository's disks and administration: the filter driver's start-up,
// making a whole disk a repository disk (partitions, sector 0, formats,
// labels, protection, a location per volume), its removal, change of owner
// and check, the locks of such a long operation, the administrative
// additions and changes of locations, the repository's sizes and kind, the
// text blocks of folder locations and the two resets.
//
// Every disk operation runs on the repository manager's thread, one at a
// time; flInProgress tells the liveness check one is running. The list lock
// is taken inside; the size query alone takes it with a time limit.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "repository/RepDb.h"
#include "repository/Vntl.h"

// Constants
// The filter driver's version as major * 1000 + minor.
#define REPLIB_MGR_ACCEPTED_DRIVER_VERSION 6028u
#define REP_MGR_LONG_OPERATIONS 10

// Globals
// Non-zero while a repository disk is added, removed or changes owner.
extern Relaxed<DWORD> flInProgress;
// The reason of the repository's limited mode; 2 selects the second problem state.
extern Relaxed<DWORD> REPLIB_MGR_eLimitedModeReason;
// The filter driver's version as read at the repository manager's start
// (major * 1000 + minor), 0 when the driver did not answer.
extern Relaxed<DWORD> REPLIB_MGR_dwFilterDriverVersion;
// Non-zero while a repository recovery runs.
extern Relaxed<DWORD> REP_MGR_flIsRecoveryHappening;
// The current long operation (0 none) and the names of them all.
extern Relaxed<DWORD> REP_MGR_eCurrentLongOperationState;
extern const char* const REP_MGR_szLongOperationStateAsString[REP_MGR_LONG_OPERATIONS];

// Repository events beside those of ReplibListMgr.h.
#define REPLIB_MGR_EVENT_SUSPEND_VM 1
#define REPLIB_MGR_EVENT_RESUME_VM 2
#define REPLIB_MGR_EVENT_SAVE_LIST 4
// Result codes of the disk operations and the administration.
#define REPLIB_MGR_OK 0
#define REPLIB_MGR_ERR_TOO_MANY_VOLUMES 2
#define REPLIB_MGR_ERR_DISK 4
#define REPLIB_MGR_ERR_UNKNOWN_LOCATION 5
#define REPLIB_MGR_ERR_NOT_DEDUPE 11
#define REPLIB_MGR_ERR_FOLDER_REMOVE 12
#define REPLIB_MGR_ERR_DEDUPE_DISK 13
#define REPLIB_MGR_ERR_CHKDSK 14
#define REPLIB_MGR_ERR_NOT_IDLE 15
#define REPLIB_MGR_ERR_RELOCATE 21
#define REPLIB_MGR_ERR_NTFS_NEEDED 24
#define REPLIB_MGR_ERR_NO_LETTERS_FOR_ALL 25
#define REPLIB_MGR_ERR_LAYOUT 26
#define REPLIB_MGR_ERR_WRITE_SECTOR0 27
#define REPLIB_MGR_ERR_READ_SECTOR0 28
#define REPLIB_MGR_ERR_MOUNT 29
#define REPLIB_MGR_ERR_NO_LETTER 30
#define REPLIB_MGR_ERR_UNMOUNT 32
#define REPLIB_MGR_ERR_DELETE_ROOT 33
#define REPLIB_MGR_ERR_NO_SHARE 35
#define REPLIB_MGR_ERR_LOCK 37
#define REPLIB_MGR_ERR_NO_VOLUME 38
// Sectors at the end of a repository disk left unused, the largest FAT32
// volume, and the reserve of the size query.
#define REPLIB_MGR_DISK_END_RESERVE 0x3800u
#define REPLIB_MGR_FAT32_MAX_SECTORS 0x4000000u
#define REPLIB_MGR_SIZE_RESERVE 0x40000ull
#define REPLIB_MGR_SIZE_WAIT_MS 3000u
#define REPLIB_MGR_TEXT_CAPACITY_STEP 63u
#define REPLIB_MGR_CONF_NAME_SIZE 520

// Operations
// Filter driver start-up (start-up row 20); 1 or 0.
int REPLIB_MGR_S_INIT(void);

// Repository disks: add (volumeCount 0 chooses the count, fileSystem 0
// FAT32 and 1 NTFS, foreignOwner 1 writes a name that is not this server's),
// remove, change of owner and check; each returns a result code.
int REPLIB_MGR_AddLUNKZRepository(DWORD dwDiskNumber, DWORD dwVolumeCount, DWORD dwFileSystem, const char* pszNotes,
                                  DWORD dwDetectFSCorruption, DWORD flForeignOwner);
int REPLIB_MGR_CreateRepDisk(HANDLE hDisk, DWORD dwDiskNumber, DWORD dwVolumeCount, DWORD dwFileSystem,
                             const char* pszLabel, const char* pszNotes, DWORD dwDetectFSCorruption,
                             QWORD* pqwDiskSectors, DWORD flForeignOwner);
int REPLIB_MGR_RemoveLUNFromKZRepository(DWORD dwNumber, DWORD flMoveJobs, DWORD flLock);
int REPLIB_MGR_ChangeOwner(DWORD dwDiskNumber, DWORD dwBinDisk, const char* pszOwner, const char* pszMountPath);
int REPLIB_MGR_Chkdsk(DWORD dwNumber);

// Locks of a long operation: the token is the folder location's ID or the
// disk's signature.
int REPLIB_MGR_S_LockRepository(DWORD dwNumber, DWORD* pdwToken);
int REPLIB_MGR_LockAllLocationOnDiskByDiskSignature(DWORD dwDiskSignature, CLocation* pStart);
int REPLIB_MGR_S_UnLockRepository(DWORD dwToken);
int REPLIB_MGR_S_CheckAndLockRepository(DWORD dwNumber, DWORD* pdwToken);
int REPLIB_MGR_UnLockRepository(DWORD dwToken);
int REPLIB_MGR_S_IsVolumeOnRepDisk(const char* pszVolumePath, DWORD* pflIsRepository);

// Administration
int REPLIB_MGR_S_AddToRepository(DWORD dwKind, DWORD dwDiskNumber, DWORD dwNetworkDisplay, DWORD dwFileSystem,
                                 const char* pszPath, const char* pszUNCPath, QWORD qwSizeLimit, const char* pszNotes,
                                 DWORD flForeignOwner, DWORD dwDetectFSCorruption, DWORD flDedupe,
                                 DWORD flWithLifetime, const void* pLifetimeParameters);
int REPLIB_MGR_S_EditRepository(DWORD dwKind, DWORD dwLocationID, DWORD dwNetworkDisplay, DWORD dwFileSystem,
                                const char* pszPath, const char* pszUNCPath, QWORD qwSizeLimit, const char* pszNotes,
                                DWORD dwDetectFSCorruption, DWORD flDedupe, DWORD flWithLifetime,
                                const void* pLifetimeParameters);
int REPLIB_MGR_S_AddDiskToRepository(DWORD dwDiskNumber, DWORD dwFileSystem, const char* pszNotes,
                                     DWORD dwDetectFSCorruption, DWORD flForeignOwner);
int REPLIB_MGR_S_RemoveDiskFromRepository(DWORD dwNumber, DWORD flMoveJobs, DWORD flLock);
int REPLIB_MGR_S_ChangeOwner(DWORD dwDiskNumber, DWORD dwBinDisk, const char* pszOwner, const char* pszMountPath);
int REPLIB_MGR_S_Chkdsk(DWORD dwNumber);
int REPLIB_MGR_S_SetLocationLongOperationState(DWORD dwLocationID, DWORD dwState);
// The text block of one folder or share location, and of all of them,
// appended at pBuffer + *pdwLength.
int GetRepositoryOnDirectoryAsText(char* pBuffer, DWORD* pdwLength, CLocation* pLocation,
                                   const _REPOSITORY_LOCATION_PARAMATERS_def* psRecord);
int REPLIB_LISTMGR_S_GetAllRepositoriesOnDirectoryAsText(char* pBuffer, DWORD* pdwLength);
// Deletes the named files (entries of 520 bytes) from every unlocked location.
void REPLIB_LISTMGR_S_RemoveConfigurationFilesFromRepository(const char (*pNames)[REPLIB_MGR_CONF_NAME_SIZE],
                                                             DWORD dwCount);
// Empties every unlocked data location and the Mirror folder; 1.
int REPLIB_LISTMGR_S_ResetAllRepositoyData(void);

// The repository's total size and free size in sectors (all locations but
// the data folder, less a reserve of 0x40000 sectors); all ones when they
// cannot be had. The NoWait form waits at most 3 s for the list lock.
void REPLIB_MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree);
void REPLIB_MGR_S_GetRepositorySizesNoWait(QWORD* pqwTotal, QWORD* pqwFree);
// The repository's REPOSITORY_DEDUPE_TYPE_def (2 is the deduplicating one):
// that of this server's repository in the location database.
DWORD REPLIB_MGR_S_GetRepositoryType(void);
