// The block-map library as the rest of the server calls it: the handle that
// names the block map of one volume of one job, the state of the look-up-table
// cache and the library's start. For now this is the library's front door
// only: the start keeps what it is given and the cache state reports the
// configured capacity with no tables held.
#pragma once

#include "foundation/Infrastructure.h"
#include "platform/WinTypes.h"

// Constants
#define VCMLIB_PATH_SIZE 2048

// Records
// The block map of one volume of one job (passed by address). Made by the
// VCMLIB_INIT_S_Initialize... routines, which zero it first.
struct VolumeControlHandle_def {
  char szPath[VCMLIB_PATH_SIZE];  // "REP:/", "TMP@REP:/" or a folder path
  DWORD dwPathLength;             // path bytes in the identity; 0: the text's length plus one
  DWORD dwJobId;                  // the job whose volume this is
  DWORD dwHash;                   // the identity hash; 0: not yet computed
};

// The look-up-table cache's counters, in this order.
struct VCMLIB_LUTCacheState_def {
  DWORD dwNumberOfElements;  // tables now in the cache
  DWORD dwCTLFilesRead;
  DWORD dwCTLFilesWritten;
  DWORD dwSIGFilesRead;
  DWORD dwSIGFilesWritten;
  DWORD dwCapacity;          // tables the cache can hold
  DWORD dwHits;
  DWORD dwMisses;
};

// Operations
// Starts the library once: the two caches' capacities and hash buckets, the
// file access, the one lock, eight pools (megablock bitmap records, volume
// controls, object-cache elements, object-cache list nodes, look-up tables,
// volume-control ids, table-entry ids, bitmap list nodes; null: from the
// heap) and the logger. 1, or 0 when called a second time or when the file
// access, the lock or the logger is missing.
int VCMLIB_S_Init(DWORD dwVolumeCacheCapacity, DWORD dwVolumeCacheBuckets, DWORD dwLUTCacheCapacity,
                  DWORD dwLUTCacheBuckets, KZ_INFRASTRUCTURE::IRepositoryIO* piRepositoryIO,
                  KZ_INFRASTRUCTURE::ISemaphore* piSemaphore, KZ_INFRASTRUCTURE::IMemoryMgrObject* piBitmapPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piVolumeControlPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piCacheElementPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piCacheListPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piLUTPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piVolumeControlIdPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piLUTEntryIdPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piBitmapListNodePool, KZ_INFRASTRUCTURE::ILogger* piLogger);
// Fills the state under the library's lock; 1, or 0 before the start (or for a null record).
int VCMLIB_S_GetLUTCacheState(VCMLIB_LUTCacheState_def* psState);
