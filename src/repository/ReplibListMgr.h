// The repository location list: this server's owner name and data folder,
// the start-up of the location database with the recovery of "Locations.ini"
// from its mirror copy, the two records of the data folder, the addition of
// folder and share locations after the ownership check of their
// "KZSignature.txt", the records of every location added, the look-ups by
// location ID and disk signature, and the removal of locations.
//
// A location's ID is the CRC of its lower-cased root path with the start
// value 0xFFFFFFFF and no final inversion. Records are read and changed in
// place only under the list lock
// REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore, which comes
// after the sanity hold and before the open-file cache lock and the location
// database's own lock.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

struct _REPOSITORY_LOCATION_PARAMATERS_def;

// Constants
#define REPLIB_LISTMGR_REPOSITORY_NAME_SIZE 520
#define REPLIB_LISTMGR_PATH_SIZE 520
#define REPLIB_LISTMGR_OWNER_MAX 254
#define REPLIB_LISTMGR_LOCATIONS_FILE "Locations.ini"
#define REPLIB_LISTMGR_MIRROR_FOLDER "Mirror/"
#define REPLIB_LISTMGR_SIGNATURE_FILE "KZSignature.txt"
#define REPLIB_LISTMGR_SIGNATURE_TITLE "Repository"
#define REPLIB_LISTMGR_DATA_FOLDER_PARENT "Corvat/QRM/Quorvane"
#define REPLIB_LISTMGR_DATA_FOLDER_NAME "server"
#define REPLIB_LISTMGR_COMMON_NOTES "Common Torvil path (not Rep)"
#define REPLIB_LISTMGR_SHARE_NAME_FORMAT "QV_REP_OF_%x"
// PhysicalSignature of a share or of a folder whose volume root is unknown,
// and of the data-folder records.
#define REPLIB_LISTMGR_NO_VOLUME_SIGNATURE 8000
#define REPLIB_LISTMGR_DATA_FOLDER_SIGNATURE 8
// The remark of the repository share.
#define REPLIB_LISTMGR_SHARE_REMARK_MESSAGE 10077
// Repository events (REPLIB_MGR_NotifyEvent).
#define REPLIB_MGR_EVENT_VM_UPDATE 0
#define REPLIB_MGR_EVENT_RESTART 3

typedef int (*REPLIB_MGR_EVENT_FUNC_def)(DWORD dwCode, LONG lArgument);

// Globals
// The owner name of this server: "host@domain"; its repository's name in the location database.
extern char REPLIB_LISTMGR_szRepositoryName[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE];
extern Relaxed<DWORD> REPLIB_LISTMGR_flNetShareUserAndDomainProblem;
// The data folder, ending in "/".
extern char REPLIB_LISTMGR_szCommonFilesPath[REPLIB_LISTMGR_PATH_SIZE];
extern char REPLIB_LISTMGR_szLastRepShareDomainAndUser[REPLIB_LISTMGR_PATH_SIZE];
// Guards the walks and look-ups of the repository's locations and their parameters;
// taken before REP_FSI_hOpenFilesCacheSemaphore.
extern M_SEMAPHORE_HANDLE_def* REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore;
extern std::atomic<DWORD> REPLIB_LISTMGR_flLocationFileExistsOnCommon;
extern std::atomic<DWORD> REPLIB_LISTMGR_flLocationSignatureFileIsOK;
extern std::atomic<DWORD> REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter;
extern std::atomic<QWORD> REPLIB_LISTMGR_qwTotalRepositorySizeInSectors;
extern std::atomic<QWORD> REPLIB_LISTMGR_qwTotalFreeRepositorySizeInSectors;
// The sanity hold (counted) and the flag of a running sanity check.
extern M_SEMAPHORE_HANDLE_def* REPLIB_LISTMGR_hSanityCheckSemaphore;
extern std::atomic<DWORD> dwSanityLockCounter;
extern std::atomic<DWORD> REPLIB_LISTMGR_flSanityCheckInProgress;
// Number of list saves made (RepLib_Utils_S_SaveDB).
extern std::atomic<DWORD> REPLIB_LISTMGR_dwSaveCount;

// Operations
int REPLIB_LISTMGR_S_Init(void);
// 1, 0 when a needed copy failed, -1 when the server's list is damaged and
// could not be moved aside (the start stops).
int REPLIB_LISTMGR_InitCheckLocationsFileAndMirror(const char* pszMirrorFile);
int REPLIB_LISTMGR_UpdateCommonLocations(DWORD dwMirrorID, const char* pszMirrorPath);
int IsRepositoyExistsInDB(int* pflFound);
// The location ID of a root path: the CRC of its lower-cased text.
DWORD REPLIB_LISTMGR_S_LocationIDOfPath(const char* pszPath);

int REPLIB_LISTMGR_S_AddRepositoryPath(const char* pszPath, const char* pszUNCPath, DWORD dwSizeLow, DWORD dwSizeHigh,
                                       const char* pszNotes, DWORD dwDetectFSCorruption, DWORD dwDedupeType,
                                       DWORD dwNetworkDisplay);
int REPLIB_LISTMGR_AddRepositoryToRepDB(DWORD dwType, DWORD dwPhysicalSignature, DWORD dwLocationID,
                                        const char* pszPath, const char* pszUNCPath, DWORD dwSizeLow,
                                        DWORD dwSizeHigh, const char* pszNotes, DWORD dwPartitionNumber,
                                        DWORD dwDetectFSCorruption, DWORD dwDedupeType, DWORD dwNetworkDisplay);
int REPLIB_LISTMGR_S_CheckFolderPathForRepository(const char* pszPath, DWORD dwLocationID);
int REPLIB_LISTMGR_CheckFolderPathRepositoryOwner(const char* pszPath, DWORD dwLocationID, int* piProblem);

int REPLIB_LISTMGR_S_GetLocationParamByLocationID(DWORD dwLocationID, _REPOSITORY_LOCATION_PARAMATERS_def** ppsParams);
int REPLIB_LISTMGR_S_GetDiskSignatureOfLocationID(DWORD dwLocationID, DWORD* pdwDiskSignature);
// 1 when a repository-disk location has this MBR signature.
int REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(DWORD dwDiskSignature);
int REPLIB_LISTMGR_S_GetLocationIDByDiskSignature(DWORD dwDiskSignature, DWORD* pdwLocationID);
int REPLIB_LISTMGR_S_GetLocationUsedSizeInSector(DWORD dwLocationID, QWORD* pqwUsed);
int REPLIB_LISTMGR_S_IsRepositoryDirectory(DWORD dwLocationID);
int REPLIB_LISTMGR_S_RemoveRepDirectory(DWORD dwLocationID);
int REPLIB_LISTMGR_S_RemoveAllRepOnDisk(DWORD dwDiskSignature);

// The sanity hold and the reconciliation of the locations' copies of
// "Locations.ini" (the sanity check's, ReplibSanity.h).
int REPLIB_LISTMGR_S_LockSanity(void);
int REPLIB_LISTMGR_S_UnLockSanity(void);
// Reconciles the copies: with flSaveAndSpread this server's list is saved and
// spread when a copy differs; with flSpreadNewest the newest valid copy is
// copied over the others (the list reloaded when it was not the server's);
// otherwise each location's SanityStatus says whether its copy is current.
// *pflDiffers 1 when two valid copies differ or a copy is missing or
// unsigned. 1, or 0 when a save or spread failed or the newest location
// vanished.
int REPLIB_LISTMGR_CheckLocationsFiles(int flSaveAndSpread, int flSpreadNewest, int* pflDiffers);
// Saves, signs and spreads the list, then checks the repository (RepLibSpread.h).
int RepLib_Utils_S_SaveDB(void);

// The repository event callback: with none registered an event is recorded
// (REPLIB_MGR_dwLastEvent, REPLIB_MGR_dwEventCount) and answered 1.
extern std::atomic<DWORD> REPLIB_MGR_dwLastEvent;
extern std::atomic<DWORD> REPLIB_MGR_dwEventCount;
int REPLIB_MGR_S_SetEventNotificationFunc(REPLIB_MGR_EVENT_FUNC_def pfn);
int REPLIB_MGR_NotifyEvent(DWORD dwCode, LONG lArgument);
