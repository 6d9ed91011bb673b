// The repository sanity check and the routines that keep the location list in
// step with the machine: the reconciliation of the locations' copies of
// "Locations.ini" (REPLIB_LISTMGR_CheckLocationsFiles, ReplibListMgr.h), the
// restoration of the locations' network shares and UNC paths, the refresh of
// each location's availability after a disk-layout change, the connection of
// share locations with the stored credentials, and the sanity hold by which
// other modules keep the check from running while they change the
// repository.
//
// A check decides location by location whether the repository is present,
// reachable, owned by this server and carries one signed copy of the list; it
// sets REPLIB_MGR_eRepositoryStatus (1 OK, 2 no repository, 3 mismatch), each
// location's SanityStatus, reports every problem to the customer log and,
// once start-up is complete, raises MGR_flResetAppliance when the status
// changed.
//
// Locks, in this order: the sanity semaphore (held for a whole check and
// briefly by the hold operations), then the location-list lock. A check never
// saves the list while it holds the sanity semaphore; holds taken by other
// modules make a check return at once instead of waiting.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

class CLocation;
struct _REPOSITORY_LOCATION_PARAMATERS_def;

// Constants
// SanityStatus of a location.
#define REPLIB_SANITY_NOT_CHECKED 0
#define REPLIB_SANITY_OK 1
#define REPLIB_SANITY_LOCATIONS_FILE 2  // its "Locations.ini" copy is missing, unsigned or differs
#define REPLIB_SANITY_OWNER 4           // another owner, or the owner cannot be read
#define REPLIB_SANITY_NOT_ACCESSIBLE 5
#define REPLIB_SANITY_WRONG_LABEL 6
#define REPLIB_SANITY_DIRTY 7
// Limited-mode reasons (REPLIB_MGR_eLimitedModeReason).
#define REPLIB_MGR_LIMITED_NONE 0
#define REPLIB_MGR_LIMITED_LOCATION_FAILED 1
#define REPLIB_MGR_LIMITED_DEDUPE_UNREACHABLE 2
// The manager's tick runs a check whenever the cyclic counter reaches a
// multiple of this.
#define REPLIB_LISTMGR_SANITY_CHECK_CYCLE 600
// Access masks given on the location folders.
#define REPLIB_LISTMGR_SHARE_USER_RIGHTS 0xa2120000u
#define REPLIB_LISTMGR_SYSTEM_RIGHTS 0xf2120000u
// The system reports an account name it cannot map.
#define REPLIB_LISTMGR_ERROR_NONE_MAPPED 1332u
// Shares of the locations and the remark of a disk volume's share.
#define REPLIB_LISTMGR_DISK_SHARE_FORMAT "QV_REP_%c"
#define REPLIB_LISTMGR_DATA_FOLDER_SHARE "REP"
#define REPLIB_LISTMGR_DISK_SHARE_REMARK_MESSAGE 10076
// UNCPathStatus of a disk, folder or data-folder location.
#define REPLIB_LISTMGR_UNC_NONE 0
#define REPLIB_LISTMGR_UNC_OK 1
#define REPLIB_LISTMGR_UNC_SHARE_FAILED 3
#define REPLIB_LISTMGR_UNC_NOT_CONFIGURED 4
#define REPLIB_LISTMGR_UNC_NO_HOST_NAME 5
#define REPLIB_LISTMGR_UNC_NOT_CONFIGURED_TEXT \
  "UNC Path does not exist. Please configure \"Brisko Mount Access\" tab in Brisko Manager."

// Globals
// 1 only while a check saves a list whose UNC paths it has just changed: the
// check that save runs leaves the shares alone.
extern std::atomic<DWORD> REPLIB_LISTMGR_flUNCPathUpdated;
// The share-user setting seen by the last share restoration.
extern std::atomic<DWORD> REPLIB_LISTMGR_flLastValueOfUseRepositoryShareUser;
// Some location's share could not be made at the last share restoration.
extern std::atomic<DWORD> REPLIB_LISTMGR_flNetShareUNCPathProblem;
// Set while a repository disk is being added: the mount-point update waits.
extern std::atomic<DWORD> REPLIB_LISTMGR_flAddingNewRepositoryInProgress;
// Number of completed checks (those that were not held off).
extern std::atomic<DWORD> REPLIB_LISTMGR_dwSanityCheckCount;

// Operations
// One check; 0 only when a hold kept it from running, else 1.
int REPLIB_LISTMGR_S_SanityCheck(void);
// The start-up step of the check: runs it, then adds customer-log 7542 when
// the repository status is 3. Always 1.
int REPLIB_LISTMGR_S_StartUpSanityCheck(void);
// Re-creates or removes the shares of the locations and refreshes their
// UNCPath, IPAddrPath and UNCPathStatus; *pflChanged 1 when a record
// changed. Returns 1.
int REPLIB_LISTMGR_S_RestoreUNCShare(int* pflChanged);
// Refreshes the Status bits of every location after a disk-layout change;
// with flNotify 1 inside repository events 1 and 2. Returns 1.
int REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(int flNotify);
// Gives every location on the disk the DetectFSCorruption value; 1.
int REPLIB_LISTMGR_S_UpdateFSDetectBitOfLocationOfDiks(DWORD dwDiskSignature, DWORD dwValue);
// The share-user problem flag; with a buffer, the PhysicalPath of each disk
// or folder location whose share is missing, one a line, while they fit
// (*pdwLength in: the size, out: the bytes written). Returns 1.
int REPLIB_LISTMGR_S_GetNetShareUserStatus(int* pflUserProblem, char* pszBuffer, DWORD* pdwLength);
// A share location (type 6) tested and, when unreachable, connected with the
// stored repository credentials and tested again: the last test's result.
// 0 for any other location.
int CheckNetworkLocationAvailability(CLocation* pLocation, _REPOSITORY_LOCATION_PARAMATERS_def* psRecord);
// "\\host\rest" as "\\a.b.c.d\rest" with the host's first IPv4 address; 1,
// or 0 with "Failed to get ip address of <host>" or "Buffer Overflow" in the
// buffer (0 and an empty buffer for a text without a second "\").
int GetIPAddrPathFromUNCPath(const char* pszUNCPath, char* pszBuffer, DWORD dwSize);
// 1 when the drive letter is in use; otherwise the repository volume of the
// disk is mounted on it.
int CheckRepositoryOnDiskMountedPath(char cDriveLetter, DWORD dwDiskSignature);
// The volume label of the volume holding a path; 1 when it could be read.
int REPLIB_LISTMGR_GetVolumeLabel(const char* pszPath, char* pszLabel, DWORD dwSize);
