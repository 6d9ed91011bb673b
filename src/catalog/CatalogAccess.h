// The catalog services the job manager calls while it erases catalog jobs
// and finishes snapshots: the exclusive catalog access of file-level access
// (with the least behaviour until file-level access lands here: each call is
// counted and tests make readers stay), the catalog cache, the logical
// browse view's update queue and a catalog's last shown snapshot.
#pragma once

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "platform/WinTypes.h"

#include <atomic>

struct JOB_BROWSE_INFO_def;

// Globals
// Readers that never give their access back (tests); 0 by default.
extern std::atomic<int> FLR_iStandInStayingReaders;
// Calls counted since the process started.
extern std::atomic<DWORD> CLCACHE_dwStandInLogicViewUpdates;

// Operations
// With the exclusive flag: the first call takes the exclusive access and
// returns the readers found; later calls return -1 minus the readers still
// holding it.
int FLR_S_TakeCatalogReference(int flExclusive);
// Ends the exclusive access; 1.
int FLR_S_GiveCatalogReference(int flExclusive);
// Queues an update of the logical view (kind 0 add or update, 1 remove); 1.
int CLCACHE_S_UpdateLogicView(int iKind, const JOB_BROWSE_INFO_def* psInfo);

// The CIFS front end's periodic clean-up, called by the manager every 10 s;
// until its subsystem lands it counts its calls and returns 1.
extern std::atomic<DWORD> CCMAIN_dwStandInZombieChecks;
// Asks the CIFS pass-through logon queue to close logons idle for 200 s.
int CCMAIN_S_CheckZombies(void);
