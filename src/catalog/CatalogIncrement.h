// Incremental catalogs and the comparison of full catalogs: the changes
// forest (the changed file records of a snapshot, Isorg.h), its merge into a
// catalog, and the comparison of two full catalogs of a chain.
//
// A failed merge leaves the catalog's version count as it was; the catalog
// job then builds a full catalog in the same run. A failed comparison leaves
// the new catalog with its own one-entry list of versions.
#pragma once

#include "catalog/Isorg.h"
#include "platform/WinTypes.h"

struct CatalogInfo;
struct FS_FILE_INFO_ENTRY_def;

// Operations: the NTFS changes scan of a snapshot into a forest; 1/0.
int NTFSCreateChangesForest(DWORD dwJobID, ISORG_FOREST_def* psForest, CatalogInfo* psCatalog);

// Operations: merging and comparing
// Merges the organised forest into the catalog; 1/0.
int CATALOG_S_IncrementCatalog(CatalogInfo* psCatalog, ISORG_FOREST_def* psForest, DWORD dwSnapshotTime);
// Records the differences of an earlier and a new full catalog; 1/0.
int CATALOG_S_CompareFullCatalogs(CatalogInfo* psEarlier, CatalogInfo* psNew, DWORD dwSnapshotTime);
// Links a matched pair (newFD given: older version and flag 0x800, with
// 0x8000 when unchanged) or writes the ghost of a vanished object under
// newParentFD after *ppsLastDir / *ppsLastFile (null: the parent), which
// then name it; 1/0.
int CATALOG_S_UpdateObjectIDFull(CatalogInfo* psEarlier, CatalogInfo* psNew, FS_FILE_INFO_ENTRY_def* psEarlierFD,
                                 FS_FILE_INFO_ENTRY_def* psNewFD, FS_FILE_INFO_ENTRY_def* psNewParentFD,
                                 FS_FILE_INFO_ENTRY_def** ppsLastDir, FS_FILE_INFO_ENTRY_def** ppsLastFile,
                                 DWORD* pdwObjectID);
