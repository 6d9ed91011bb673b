// The least form of the merge and the comparison (CatalogIncrement.h): the
// merge fails, the comparison records nothing.
#include "catalog/CatalogIncrement.h"

#include "foundation/EventLog.h"

int CATALOG_S_IncrementCatalog(CatalogInfo*, ISORG_FOREST_def*, DWORD) {
  EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: increment failed\n");
  return 0;
}

int CATALOG_S_CompareFullCatalogs(CatalogInfo* psEarlier, CatalogInfo* psNew, DWORD) { return psEarlier && psNew ? 1 : 0; }
