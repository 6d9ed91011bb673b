// The changes forest of an NTFS snapshot: the MFT records that lie in the
// sectors an incremental snapshot holds, re-read into a forest of changed
// subtrees for the incremental catalog.
//
// The MFT ranges index holds one NTFS_RANGE_def per run of the MFT run list,
// keyed by the run's start sector; a run that begins with the second half of
// a record (the record straddles two runs) carries the begins-with-half flag.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

struct FS_VOLUME_INFO_def;
struct CatalogInfo;
struct ISORG_FOREST_def;
struct SKIP_LIST_def;

// Constants
#define NTFS_RANGES_INDEX_MAX_LEVEL 10
// The catalog state of a descriptor whose record holds no live file.
#define NTFS_CATALOG_STATE_NOT_LIVE 5

// Records
// In memory only: the 64-bit fields first keep it aligned in 24 bytes.
struct NTFS_RANGE_def {
  QWORD qwStartSector;  // the key
  QWORD qwFirstRecord;  // the first record whose sectors (or second half) lie in the range
  DWORD dwSectors;
  DWORD flBeginsWithHalf;
};
static_assert(sizeof(NTFS_RANGE_def) == 24);

// A run of sectors an incremental snapshot holds itself: [qwStart, qwEnd).
struct NTFS_SECTOR_RUN_def {
  QWORD qwStart;
  QWORD qwEnd;
};

// Operations
// The MFT ranges index of the volume's run list, or null.
SKIP_LIST_def* NTFSCreateInodesRangesIndex(FS_VOLUME_INFO_def* psVolume);
// The records of the overlap of a changed range with an MFT range into the
// forest; 1/0 (the catalog's failure mark says which resource ran out).
int NTFSScanInodesInRange(FS_VOLUME_INFO_def* psVolume, ISORG_FOREST_def* psForest, const NTFS_RANGE_def* psChanged,
                          const NTFS_RANGE_def* psMFTRange, CatalogInfo* psCatalog);
// Every MFT range a changed run of sectors overlaps, scanned; 1/0.
int NTFSScanChangedRange(FS_VOLUME_INFO_def* psVolume, ISORG_FOREST_def* psForest, SKIP_LIST_def* psIndex,
                         QWORD qwStart, DWORD dwSectors, CatalogInfo* psCatalog);
// 1 when the MFT bitmap marks the record in use.
int NTFSIsIndexInUse(FS_VOLUME_INFO_def* psVolume, QWORD qwRecord);
// 1 when the volume has an NTFS record holding its index scan buffer.
int NTFS_ValidateVolumeInfo(FS_VOLUME_INFO_def* psVolume);
// The index's free callback: the range back to its pool.
void NTFSFreeRecord(void* pvRange);
// The runs of sectors the snapshot of the volume holds itself, in order and
// apart; 1, or 0 (runs emptied) when the volume map can't give them or they
// number more than dwMaxRuns.
int NTFSChangedSectorRuns(FS_VOLUME_INFO_def* psVolume, std::vector<NTFS_SECTOR_RUN_def>* pRuns, size_t dwMaxRuns);
// Whether the listing of a directory record may differ from the one of the
// snapshot before: 1 when the record itself or a cluster of its index (the
// allocation or bitmap of $I30) lies in a changed run, or when that can't be
// told (an unreadable record, one with an attribute list); 0 when all of it
// lies outside the runs, so that the listing is the former one.
int NTFSListingMayHaveChanged(FS_VOLUME_INFO_def* psVolume, QWORD qwRecord,
                              const std::vector<NTFS_SECTOR_RUN_def>& runs);
// The snapshot's changes forest of a job; 1/0.
int NTFSCreateChangesForest(DWORD dwJobID, ISORG_FOREST_def* psForest, CatalogInfo* psCatalog);
