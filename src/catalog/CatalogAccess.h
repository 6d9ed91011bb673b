// The catalog services the job manager calls while it erases catalog jobs
// and finishes snapshots: the exclusive catalog access of file-level access
// (Flr.h), the catalog cache, the logical browse views' update queue and a
// catalog's last shown snapshot.
#pragma once

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/Flr.h"
#include "platform/WinTypes.h"

#include <atomic>

struct JOB_BROWSE_INFO_def;

// FLR_S_TakeCatalogReference, FLR_S_GiveCatalogReference: see Flr.h.
// CLCACHE_S_UpdateLogicView: see CLCache.h.

// The CIFS front end's periodic clean-up, called by the manager every 10 s
// (catalog/cifs/Ccmain.h): asks the pass-through logon relay to free the
// records idle for more than 200 s; 1 posted, 0 not.
int CCMAIN_S_CheckZombies(void);
