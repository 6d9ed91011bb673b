// Incremental catalogs and the comparison of full catalogs: the changes
// forest (the changed file records of a snapshot), its organisation and its
// merge into a catalog, and the comparison of two full catalogs of a chain.
//
// Until incremental catalogs are built these are their least form: a forest
// can be created and freed but the NTFS changes scan fails, so the catalog
// job falls back to a full catalog in the same run; the merge fails and the
// comparison records no change and answers 1.
#pragma once

#include "platform/WinTypes.h"

struct CatalogInfo;
struct FS_FILE_INFO_ENTRY_def;

// Constants
#define ISORG_MAX_FD_COUNT 0x7FFFF

// Records
// A changes forest: the re-read descriptors waiting to be organised.
struct ISORG_FOREST_def {
  DWORD dwCount;
};

// Operations: the forest
// An empty forest, or null.
ISORG_FOREST_def* ISORG_S_CreateForest(void);
// Adds a changed descriptor; 1, or 0 (the descriptor stays the caller's).
int ISORG_S_InsertFD(ISORG_FOREST_def* psForest, FS_FILE_INFO_ENTRY_def* psFile);
// True when the forest counts more than 0x7FFFF descriptors.
int ISORG_S_ReachedMaxFDCount(const ISORG_FOREST_def* psForest);
// Joins the forest's subtrees against the catalog; 1/0.
int ISORG_S_Orgenize(ISORG_FOREST_def* psForest, CatalogInfo* psCatalog);
// Frees the forest and what it holds; 1.
int ISORG_S_FreeForest(ISORG_FOREST_def* psForest);

// Operations: the NTFS changes scan of a snapshot into a forest; 1/0.
int NTFSCreateChangesForest(DWORD dwJobID, ISORG_FOREST_def* psForest, CatalogInfo* psCatalog);

// Operations: merging and comparing
// Merges the organised forest into the catalog; 1/0.
int CATALOG_S_IncrementCatalog(CatalogInfo* psCatalog, ISORG_FOREST_def* psForest, DWORD dwSnapshotTime);
// Records the differences of an earlier and a new full catalog; 1/0.
int CATALOG_S_CompareFullCatalogs(CatalogInfo* psEarlier, CatalogInfo* psNew, DWORD dwSnapshotTime);
