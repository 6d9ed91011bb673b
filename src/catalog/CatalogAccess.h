// The catalog services the job manager calls while it erases catalog jobs
// and finishes snapshots, with the least behaviour until the catalog
// subsystem lands here: the exclusive catalog access and its readers, the
// catalog cache, the logical browse view's update queue and a catalog's last
// shown snapshot. Each call is counted; tests make readers stay or a cached
// catalog refuse to close.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

struct JOB_BROWSE_INFO_def;

// Globals
// Readers that never give their access back (tests); 0 by default.
extern std::atomic<int> FLR_iStandInStayingReaders;
// Non-zero: a cached catalog cannot be closed yet (tests).
extern std::atomic<DWORD> CAT_CACHE_flStandInBusy;
// Calls counted since the process started.
extern std::atomic<DWORD> CLCACHE_dwStandInLogicViewUpdates;
extern std::atomic<DWORD> CAT_CACHE_dwStandInCloses;

// Operations
// With the exclusive flag: the first call takes the exclusive access and
// returns the readers found; later calls return -1 minus the readers still
// holding it.
int FLR_S_TakeCatalogReference(int flExclusive);
// Ends the exclusive access; 1.
int FLR_S_GiveCatalogReference(int flExclusive);
// The job's cached catalog: a non-null token for any job.
void* CAT_CACHE_S_GetCacheCatalog(DWORD dwJobID, int iReserved, int flOpen);
// 1 closed, 0 while it cannot be closed yet.
int CAT_CACHE_S_CloseCacheCatalog(void* pCatalog, int iReserved);
// Queues an update of the logical view (kind 0 add or update, 1 remove); 1.
int CLCACHE_S_UpdateLogicView(int iKind, const JOB_BROWSE_INFO_def* psInfo);
// Stores the snapshot as the catalog's last shown one (-1 resets); 1.
int CATALOG_S_SetLastShownSnapshot(DWORD dwCatalogJobID, DWORD dwSnapshotJobID, int iFlag);
// The last shown snapshot stored for the catalog (0 when none; tests).
DWORD CATALOG_S_GetStandInLastShownSnapshot(DWORD dwCatalogJobID);

// The catalog and CIFS front end's periodic clean-ups, called by the
// manager every 10 s; until their subsystems land they count their calls
// and return 1.
extern std::atomic<DWORD> CATALOG_dwStandInZombieChecks;
extern std::atomic<DWORD> CCMAIN_dwStandInZombieChecks;
// Closes cached catalogs unused for 300 s.
int CATALOG_S_CheckZombiCatalogsInCache(void);
// Asks the CIFS pass-through logon queue to close logons idle for 200 s.
int CCMAIN_S_CheckZombies(void);
