// The location database's plain-function interface: every module reaches
// the repository and its locations (Repository.h) through these REP_DB_
// operations. A repository is named by its owner text (this server's fully
// qualified name, REPLIB_LISTMGR_szRepositoryName); a location is handed out
// as a CLocation pointer, valid until the location is removed or the
// repository reloaded (both under the list manager's location-list lock).
//
// Repository operations take the repository's lock for the length of the
// call; location operations take none. Every failure is a 0 or null result
// with a line through the location database's logger (RebDb.h).
#pragma once

#include "platform/WinTypes.h"
#include "repository/LocationParams.h"
#include "repository/ReplibListMgr.h"  // REPLIB_LISTMGR_szRepositoryName: the owner callers pass
#include "repository/Repository.h"

// Globals
// The one repository manager; null until REP_DB_Init.
extern std::atomic<CRepositoryManager*> pRepManager;

// Operations
// Start-up and repositories.
int REP_DB_Init(void);
int REP_DB_AddRepository(const char* pszOwner);
// Load the repository from folder + file (create: a missing file is made
// empty). Null owner: a repository is made for the load and takes the owner
// of the first record. The repository's owner text, or null.
const char* REP_DB_LoadAndCreateIfMissing(const char* pszOwner, const char* pszFolder, const char* pszFile,
                                          int iReserved);
const char* REP_DB_Load(const char* pszOwner, const char* pszFolder, const char* pszFile, int iReserved);
// Replaces the repository by a freshly loaded one; earlier location
// pointers are invalid afterwards.
const char* REP_DB_Reload(const char* pszOwner, const char* pszFolder, const char* pszFile);
// REPOSITORY_DEDUPE_TYPE_def of the repository; 0 when there is none.
DWORD REP_DB_GetRepositoryType(const char* pszOwner);

// Repository operations (under the repository's lock).
int REP_DB_RecalculateUsedSpace(const char* pszOwner);
int REP_DB_GetSizeInSectors(const char* pszOwner, LONGLONG* pllTotal, LONGLONG* pllUsed, ULONGLONG qwReserved);
int REP_DB_GetRepositoryMainUNCPath(const char* pszOwner, char* pszPath);
DWORD REP_DB_GetNumberOfLocations(const char* pszOwner);
// Adds or replaces a location (the four last records may be null).
int REP_DB_UpdateLocation(const char* pszOwner, const _REPOSITORY_LOCATION_PARAMATERS_def* psLocation,
                          const _DDLM_PARAMATERS_def* psDDLM, const _LOGIN_PARAMATERS_def* psLogin,
                          const _PERFORMANCE_PARAMATERS_def* psPerformance, const _SB_PARAMATERS_def* psStorageBin);
int REP_DB_RemoveLocation(const char* pszOwner, DWORD dwLocationId);
int REP_DB_Save(const char* pszOwner);
// Recalculates the used space, then orders the locations by free space.
int REP_DB_SortLocations(const char* pszOwner);
int REP_DB_MoveLocationToBackOfList(const char* pszOwner, DWORD dwLocationId, char* pszPath, LONGLONG* pllSizeLimit,
                                    LONGLONG* pllFree);
// The first location for null, else the next one; null at the end.
CLocation* REP_DB_GetNextLocation(const char* pszOwner, CLocation* pLocation);
CLocation* REP_DB_FindLocationByID(const char* pszOwner, DWORD dwLocationId);
// The next location whose storage-bin record makes it a pair's primary.
CLocation* REP_DB_GetNextPrimaryLocation(const char* pszOwner, CLocation* pLocation);

// A copy of the location's record, taken under the repository's lock (the
// sanity check rewrites records in place under it); 1 when copied.
int REP_DB_CopyLocationParams(const char* pszOwner, CLocation* pLocation, _REPOSITORY_LOCATION_PARAMATERS_def* psOut);

// Location operations (no lock).
_REPOSITORY_LOCATION_PARAMATERS_def* REP_DB_GetLocationParams(CLocation* pLocation);
_DDLM_PARAMATERS_def* REP_DB_GetLocationDDLMParams(CLocation* pLocation);
_LOGIN_PARAMATERS_def* REP_DB_GetLocationLoginParams(CLocation* pLocation);
_PERFORMANCE_PARAMATERS_def* REP_DB_GetLocationPerformanceParams(CLocation* pLocation);
_SB_PARAMATERS_def* REP_DB_GetLocationStorageBinParams(CLocation* pLocation);
int REP_DB_SetLocationParams(CLocation* pLocation, _REPOSITORY_LOCATION_PARAMATERS_def sRecord);
int REP_DB_SetLocationDDLMParams(CLocation* pLocation, _DDLM_PARAMATERS_def sRecord);
int REP_DB_SetLocationLoginParams(CLocation* pLocation, _LOGIN_PARAMATERS_def sRecord);
int REP_DB_SetLocationPerformanceParams(CLocation* pLocation, _PERFORMANCE_PARAMATERS_def sRecord);
int REP_DB_SetLocationStorageBinParams(CLocation* pLocation, _SB_PARAMATERS_def sRecord);
int REP_DB_CheckLocationAvailability(CLocation* pLocation);
LONGLONG REP_DB_AddToLocationUsedSpace(CLocation* pLocation, LONGLONG llBytes);
int REP_DB_GetLocationSizeInSectors(CLocation* pLocation, LONGLONG* pllSizeLimit, LONGLONG* pllUsed);
int REP_DB_RecalculateLocationUsedSpace(CLocation* pLocation);
int REP_DB_LockLocation(CLocation* pLocation, DWORD flLock);
DWORD REP_DB_IsLocationLocked(CLocation* pLocation);
DWORD REP_DB_GetLocationLongOperationState(CLocation* pLocation);
int REP_DB_SetLocationLongOperationState(CLocation* pLocation, DWORD dwState);
// The used size of a folder or share location (types 5 and 6) as the job
// history gives it, in bytes.
int REP_DB_SetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG qwBytes);
int REP_DB_GetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG* pqwBytes);
