#include "repository/VcmLib.h"

#include <cstring>

using namespace KZ_INFRASTRUCTURE;

// What the start was given.
static bool VCMLIB_flInitialized = false;
static ISemaphore* VCMLIB_piSemaphore = nullptr;
static ILogger* VCMLIB_piLogger = nullptr;
static IRepositoryIO* VCMLIB_piRepositoryIO = nullptr;
static DWORD VCMLIB_dwLUTCacheCapacity = 0;

int VCMLIB_S_Init(DWORD dwVolumeCacheCapacity, DWORD dwVolumeCacheBuckets, DWORD dwLUTCacheCapacity,
                  DWORD dwLUTCacheBuckets, IRepositoryIO* piRepositoryIO, ISemaphore* piSemaphore,
                  IMemoryMgrObject* piBitmapPool, IMemoryMgrObject* piVolumeControlPool,
                  IMemoryMgrObject* piCacheElementPool, IMemoryMgrObject* piCacheListPool,
                  IMemoryMgrObject* piLUTPool, IMemoryMgrObject* piVolumeControlIdPool,
                  IMemoryMgrObject* piLUTEntryIdPool, IMemoryMgrObject* piBitmapListNodePool,
                  ILogger* piLogger) {
  if (!piLogger) return 0;
  if (VCMLIB_flInitialized) {
    piLogger->trace(eLogError, "VCMLIB_S_Init: the library is already initialized\n");
    return 0;
  }
  if (!piRepositoryIO || !piSemaphore) {
    piLogger->trace(eLogError, "VCMLIB_S_Init: NULL input\n");
    return 0;
  }
  VCMLIB_piSemaphore = piSemaphore;
  VCMLIB_piLogger = piLogger;
  VCMLIB_piRepositoryIO = piRepositoryIO;
  VCMLIB_dwLUTCacheCapacity = dwLUTCacheCapacity;
  VCMLIB_flInitialized = true;
  return 1;
}

int VCMLIB_S_GetLUTCacheState(VCMLIB_LUTCacheState_def* psState) {
  if (!VCMLIB_flInitialized || !psState) return 0;
  Guard guard(VCMLIB_piSemaphore, true);
  memset(psState, 0, sizeof *psState);
  psState->dwCapacity = VCMLIB_dwLUTCacheCapacity;
  return 1;
}
