// STAND-INS for file-level access and the catalog cache's view updates, run
// on the scan threads: answered 1 until their
// subsystems land.
#include "catalog/CLCache.h"

int CLCACHE_UpdateLogicView(void*) { return 1; }

int FLR_S_PerformAction(void*) { return 1; }
