// The catalog services the job manager calls while it erases catalog jobs
// and finishes snapshots: the exclusive catalog access of file-level access
// (with the least behaviour until file-level access lands here: each call is
// counted and tests make readers stay), the catalog cache, the logical
// browse views' update queue and a catalog's last shown snapshot.
#pragma once

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "platform/WinTypes.h"

#include <atomic>

struct JOB_BROWSE_INFO_def;

// Globals
// Readers that never give their access back (tests); 0 by default.
extern std::atomic<int> FLR_iStandInStayingReaders;

// Operations
// With the exclusive flag: the first call takes the exclusive access and
// returns the readers found; later calls return -1 minus the readers still
// holding it.
int FLR_S_TakeCatalogReference(int flExclusive);
// Ends the exclusive access; 1.
int FLR_S_GiveCatalogReference(int flExclusive);
// CLCACHE_S_UpdateLogicView: see CLCache.h.

// The CIFS front end's periodic clean-up, called by the manager every 10 s;
// until its subsystem lands it counts its calls and returns 1.
extern std::atomic<DWORD> CCMAIN_dwStandInZombieChecks;
// Asks the CIFS pass-through logon queue to close logons idle for 200 s.
int CCMAIN_S_CheckZombies(void);
