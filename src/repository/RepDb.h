// The repository location database as the foundation reaches it: the name
// under which this server's repository is known, its locations by ID with
// the used size of folder and share locations computed from the job
// history, and the repository's storage type.
//
// Until the location database proper lands, locations are entered by hand
// (REP_DB_S_AddLocation); the look-ups keep their contract.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define REPLIB_LISTMGR_REPOSITORY_NAME_SIZE 520
// Location types.
#define REPOSITORY_LOCATION_TYPE_DISK 1
#define REPOSITORY_LOCATION_TYPE_VOLUME_ROOT 4
#define REPOSITORY_LOCATION_TYPE_FOLDER 5
#define REPOSITORY_LOCATION_TYPE_NET_SHARE 6
#define REPOSITORY_LOCATION_TYPE_DATA_FOLDER 7
// Repository storage types (REPLIB_MGR_S_GetRepositoryType).
#define REPLIB_MGR_REPOSITORY_TYPE_NATIVE 1
#define REPLIB_MGR_REPOSITORY_TYPE_DEDUPED 2

// Records
// One location of the repository, as far as the foundation reads it.
class CLocation {
 public:
  DWORD dwID = 0;
  DWORD dwType = 0;
  ULONGLONG qwFolderSizeFromHistory = 0;  // bytes; folder and share locations only
};

// Globals
// The name of this server's repository in the location database.
extern char REPLIB_LISTMGR_szRepositoryName[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE];

// Operations
// The location with this ID in the named repository; null (logged) when no
// location was entered yet, the repository is not this server's or no
// location has the ID. The location lives until the database is cleared.
CLocation* REP_DB_FindLocationByID(const char* pszRepositoryName, DWORD dwLocationId);
// The used size from history of a folder or share location (types 5 and
// 6): 1; 0 for other locations or a null one (the size is left unchanged).
int REP_DB_GetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG* pqwSize);
int REP_DB_SetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG qwSize);
// The repository's storage type; 2 is the deduplicating one.
DWORD REPLIB_MGR_S_GetRepositoryType(void);

// Filling the database by hand.
// Enters a location (an existing ID is replaced); null when memory is short.
CLocation* REP_DB_S_AddLocation(DWORD dwLocationId, DWORD dwType);
void REP_DB_S_SetRepositoryType(DWORD dwType);
// Forgets every location and sets the native storage type again.
void REP_DB_S_ClearDataBase(void);
