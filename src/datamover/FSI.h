// Volume maps of jobs and the snapshot-volume cache.
//
// Every job of the data mover works on a volume map: how many 16 KB blocks
// it moves and which job's block map in the repository (VcmLib.h)
// describes them. Hung on a volume info, the same record makes a finished
// snapshot a readable volume: FS_IO_S_ReadLogicalBlock of such a volume
// info reads through FSI_S_ReadCachedSectors, which follows each block to
// the megablock data file of the job that holds it.
//
// The snapshot-volume cache lends those volume infos by reference count
// (FSI_S_GetCacheVolumeMapping / FSI_S_ReleaseCacheVolumeMapping); once 12
// are cached a new request sweeps every unreferenced one. The reader table
// of FSI_S_ReadCachedSectors keeps up to 10 of them open for reading.
//
// Locks: FSI_hVolumeMappingCacheEntrySemaphore guards the cache list, its
// count and every reference count; FSI_hReadCachedSectorsCacheSemaphore
// guards the reader table and is taken before the cache lock, never after
// it. Neither is re-entrant: a caller borrows a snapshot volume before it
// reads it, so that no snapshot volume is initialised under the table lock.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

struct BITMAP_def;
struct FS_VOLUME_INFO_def;
struct JOB_RECORD_def;
struct M_SEMAPHORE_HANDLE_def;
// The control record of one 16 KB block in flight (DmBlockIo.h); the I/O
// layers hand it back in their completions.
struct DM_STORAGE_BLOCK_CONTROL_def;

// Constants
#define FSI_SECTOR_SIZE 512u
#define FSI_SECTORS_PER_BLOCK 32u
#define FSI_MEGABLOCK_BYTES 134217728ull
#define FSI_CACHE_SWEEP_THRESHOLD 12
#define FSI_READER_TABLE_SLOTS 10
// Marker of a job whose volume map is built or continued on a scan thread.
#define FSI_PENDING_VOLUME_MAP 0x40
// Job events of a failed map and of a map larger than the free space.
#define FSI_EVENT_MAP_FAILED 7017
#define FSI_EVENT_NOT_ENOUGH_SPACE 7016
// The reply of command 0x606 (an incremental map from a pre-script).
#define FSI_INCREMENTAL_VOLUME_MAPPING_READ_REPLY 0x1608u

// Records
// One job's volume map (or a cached snapshot's).
struct FSI_VOLUME_MAP_def {
  // The volume the map covers: a snapshot's source, a restore's destination;
  // null in a cache entry's map.
  FS_VOLUME_INFO_def* psVolumeInfo;
  JOB_RECORD_def* psJob;                // the owner; null in a cache entry's map
  DWORD dwNumberOfValidBlocks;          // blocks the job moves, or the snapshot holds
  DWORD dwInitialNumberOfValidBlocks;   // the count when the used-block map was finished
  QWORD qwEndSector;                    // sectors from the volume's start that the map covers
  DWORD dwBlockMapJobID;                // the job whose block map is read
  DWORD flIterationStarted;             // 1 once the block iteration has begun
};

// One cached snapshot volume.
struct FSI_VOLUME_MAPPING_CACHE_ENTRY_def {
  LIST_ENTRY sLink;  // in FSI_sVolumeMappingCacheListEntry, newest first
  DWORD dwJobID;
  FSI_VOLUME_MAP_def* psVolumeMap;
  FS_VOLUME_INFO_def* psVolumeInfo;
  DWORD dwReferenceCount;  // under FSI_hVolumeMappingCacheEntrySemaphore
};

// One slot of the reader table (under FSI_hReadCachedSectorsCacheSemaphore).
struct FSI_READING_SECTORS_CACHE_def {
  DWORD dwJobID;
  FS_VOLUME_INFO_def* psVolumeInfo;  // holds one cache reference while in use
  DWORD flInUse;
  DWORD dwLastUseTime;  // seconds since 1970
};

// Globals
// Guards FSI_sVolumeMappingCacheListEntry, its entries' reference counts and
// FSI_dwNumberOfCachedVolumeMappings; taken after FSI_hReadCachedSectorsCacheSemaphore.
extern M_SEMAPHORE_HANDLE_def* FSI_hVolumeMappingCacheEntrySemaphore;
// Guards FSI_sReadingSectorsCache (the readers' slots).
extern M_SEMAPHORE_HANDLE_def* FSI_hReadCachedSectorsCacheSemaphore;
// The one lock every repository I/O request of the data mover names, so
// that its block reads and writes run one at a time.
extern M_SEMAPHORE_HANDLE_def* FSI_hOpenFilesCacheSemaphore;
extern MEM_POOL_def FSI_sVolumeMAPMemoryPool;
extern MEM_POOL_def FSI_sVolumeMappingCacheEntryMemoryPool;
extern MEM_POOL_def FSI_sMegaBlocksLUTMemoryPool;
extern LIST_ENTRY FSI_sVolumeMappingCacheListEntry;
extern DWORD FSI_dwNumberOfCachedVolumeMappings;  // under the cache lock
extern FSI_READING_SECTORS_CACHE_def FSI_sReadingSectorsCache[FSI_READER_TABLE_SLOTS];

// Operations: start-up
// The locks, the pools and an empty cache; 1, or 0 (traced) when one can't
// be made. A second call finds them made and returns 1.
int FSI_S_Init(void);

// Operations: job volume maps (FsiVolumeMap.cpp)
// A zeroed map from FSI_sVolumeMAPMemoryPool, or null.
FSI_VOLUME_MAP_def* FSI_S_AllocateVolumeMapping(void);
// Returns a map to its pool; null is accepted. 1.
int FSI_S_FreeVolumeMapping(FSI_VOLUME_MAP_def* psVolumeMap);
// Every block of the map's volume: one uniform entry {0xFFFFFFFE, job, 0xFF}
// and the per-megablock counts; 1/0.
int FSI_S_BuildFullVolumeMAP(FSI_VOLUME_MAP_def* psVolumeMap, DWORD dwJobID);
// The used blocks through the volume's reader (a full map when it has none
// or the job is not "Content Aware"); 1/0.
int FSI_S_BuildVolumeMAP(FSI_VOLUME_MAP_def* psVolumeMap, DWORD dwJobID);
// The job's total of valid blocks from its block map; 1/0. *ppvSecond, when
// given, is set to null.
int FSI_ReadMegaBlockBITMAP(DWORD dwJobID, void* pvUnused, DWORD* pdwValidBlocks, void** ppvSecond);
// The next run of blocks that the map's block-map job wrote itself, after
// the block of qwSector (all ones: from the first block): *pqwFirst (all
// ones when none is left) and *pdwLength in sectors. A run ends at 2^32 - 32
// sectors and goes on in the next call. 1, or 0 (traced) on a failure.
int FSI_S_GetNextLogicalSectorRange(FSI_VOLUME_MAP_def* psVolumeMap, QWORD qwSector, QWORD* pqwFirst,
                                    DWORD* pdwLength);
// The map of a full or differential snapshot (the work of scan-thread action
// 1): built, stored as the job's map, then continued by
// FSI_GetVolumeMappingReply. A failed map aborts the job with 7017. 1/0.
int FSI_S_GetVolumeMap(JOB_RECORD_def* psJob, FS_VOLUME_INFO_def* psVolumeInfo);
// The continuation after a full map: the space test (7016), the in-progress
// entry, the physical bitmaps sent to the agents, the disk-cache clear and
// the free-space check that starts the reads. 1/0.
int FSI_GetVolumeMappingReply(JOB_RECORD_def* psJob);
// Command 0x606 of an incremental snapshot whose pre-script returned a map:
// a zeroed map becomes the job's incremental map and 0x1608 is posted with
// it as payload word 0 (a pointer). 1/0.
int FSI_S_ReadIncrementalVolumeMapping(JOB_RECORD_def* psJob);
// Counts the blocks a restore, consolidation or incremental job moves and
// sets its map's end sector; 1/0.
int FSI_S_SetDestinationVolumeInformation(JOB_RECORD_def* psJob);

// Operations: the snapshot-volume cache and snapshot reads (FsiCache.cpp)
FS_VOLUME_INFO_def* FSI_S_GetCacheVolumeMapping(DWORD dwJobID);
// Non-zero job: gives one reference back (0 when the job is not cached).
// Job 0: frees every unreferenced entry; the caller holds the cache lock.
int FSI_S_ReleaseCacheVolumeMapping(DWORD dwJobID);
// Rebuilds an entry held only by the caller; the caller's reference moves to
// the new volume. Null when the entry is held by others or the build fails.
FS_VOLUME_INFO_def* FSI_S_RefreshCacheVolumeMapping(DWORD dwJobID);
// Reads sectors of a snapshot; the caller already holds a reference to the
// job's snapshot volume. 1/0.
int FSI_S_ReadCachedSectors(DWORD dwJobID, void* pBuffer, QWORD qwFirstSector, QWORD qwSectors);
// Finds or opens the job's slot of the reader table and returns its snapshot
// volume with one reference of the caller's own (given back with
// FSI_S_ReleaseCacheVolumeMapping), or null.
FS_VOLUME_INFO_def* FSI_S_BorrowReaderVolume(DWORD dwJobID);
// Reads sectors of a map from the megablock files of the jobs holding them; 1/0.
int DM_CATALOG_JOB_ReadSectorsFromRepository(const FSI_VOLUME_MAP_def* psVolumeMap, void* pBuffer,
                                             QWORD qwFirstSector, QWORD qwSectors);
// Frees every entry and empties the reader table (tests and a clean exit); 1.
int FSI_S_ClearCache(void);
