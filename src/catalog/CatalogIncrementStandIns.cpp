// The least form of incremental catalogs (CatalogIncrement.h): the forest
// exists, the changes scan fails, the merge fails, the comparison records
// nothing.
#include "catalog/CatalogIncrement.h"

#include "foundation/EventLog.h"

#include <new>

ISORG_FOREST_def* ISORG_S_CreateForest(void) {
  ISORG_FOREST_def* f = new (std::nothrow) ISORG_FOREST_def{};
  if (!f) EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_CreateForest: Could not initialize Skip list\n");
  return f;
}

int ISORG_S_InsertFD(ISORG_FOREST_def*, FS_FILE_INFO_ENTRY_def*) {
  EVENT_LOG_TRACE(18, CATALOG, "ISORG_S_InsertFD: Can't get memory for the forest fd. \n");
  return 0;
}

int ISORG_S_ReachedMaxFDCount(const ISORG_FOREST_def* f) { return f && f->dwCount > ISORG_MAX_FD_COUNT; }

int ISORG_S_Orgenize(ISORG_FOREST_def* f, CatalogInfo*) { return f ? 1 : 0; }

int ISORG_S_FreeForest(ISORG_FOREST_def* f) {
  delete f;
  return 1;
}

int NTFSCreateChangesForest(DWORD dwJobID, ISORG_FOREST_def*, CatalogInfo*) {
  EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: changes scan not available for job [%d]\n",
                  static_cast<int>(dwJobID));
  return 0;
}

int CATALOG_S_IncrementCatalog(CatalogInfo*, ISORG_FOREST_def*, DWORD) {
  EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: increment failed\n");
  return 0;
}

int CATALOG_S_CompareFullCatalogs(CatalogInfo* psEarlier, CatalogInfo* psNew, DWORD) { return psEarlier && psNew ? 1 : 0; }
