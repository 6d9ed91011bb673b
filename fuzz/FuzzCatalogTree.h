// Writes a descriptor tree made in memory into an open catalog, as the scan
// does: each directory, then its subdirectories, then its end; the root is
// saved last. 1 when every step succeeded.
#pragma once

#include "catalog/CatalogInfo.h"
#include "volumes/FSTree.h"

inline int FUZZ_WriteCatalogTree(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  if (!CATALOG_S_OnScanDir(c, dir)) return 0;
  for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d; d = d->psNextDir)
    if (!FUZZ_WriteCatalogTree(c, d)) return 0;
  if (!CATALOG_S_OnScanDirEnd(c, dir)) return 0;
  return dir->psParent ? 1 : CATALOG_S_SaveRootDir(c, dir);
}
