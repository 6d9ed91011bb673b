// The refresh of the logical views until the catalog views land: no view is
// built, so there is nothing to refresh.
#include "catalog/CLCache.h"

int CLCACHE_S_RefreshLogicView(void) { return 1; }
