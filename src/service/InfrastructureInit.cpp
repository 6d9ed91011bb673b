// The static adapters, the start of the block-map library and the
// volume-control handle fillers.
#include "foundation/CacheManager.h"
#include "foundation/FileWrappers.h"
#include "foundation/Infrastructure.h"
#include "jobs/QvdbCachePools.h"
#include "repository/RebDb.h"
#include "repository/VcmLib.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <cstring>

using KZ_INFRASTRUCTURE::CacheManager;

RepLoggerObj REP_Logger;
LoggerObj VCMLIB_INIT_Logger;
RepositoryAccessObj VCMLIB_INIT_RepositoryAccess;
SemaphoreObj VCMLIB_INIT_Semaphore(false);
MemPoolObj VCMLIB_INIT_MemPools[VCMLIB_INIT_MEMPOOLS];

// The capacity of the look-up-table cache: "Size Of Cache" of section
// "VCM LUT Cache" of the general configuration. A value below 1 (a hand edit)
// would make the cache unusable or unbounded, so the default stands in for it.
static DWORD VCMLIB_INIT_GetLUTCacheSize(void) {
  INT size = VOK_CONF_sStaticConfiguration.dwLUTCacheSize;
  if (size > 0) return static_cast<DWORD>(size);
  EVENT_LOG_TRACE(18, LIB, "VCMLIB_INIT_S_Init: Size Of Cache %d is not valid, %d is used\n", size,
                  VCMLIB_INIT_DEFAULT_LUT_CACHE_SIZE);
  return VCMLIB_INIT_DEFAULT_LUT_CACHE_SIZE;
}

int VCMLIB_INIT_S_Init(void) {
  // Pools 2 and 3 stay out: the object cache's element and list-node pools
  // are the job history database's. Until that database starts before the
  // block maps and sets them itself, they are set here; the first setting
  // wins, so the database's own later call keeps working.
  CacheManager::init_cache_memory_management(&CacheManagerElementMemPool, &CacheManagerElementListMemPool,
                                             &CacheManagerElementListMemPool, &VCMLIB_INIT_Logger);
  int r = VCMLIB_S_Init(VCMLIB_INIT_VOLUME_CACHE_CAPACITY, VCMLIB_INIT_VOLUME_CACHE_BUCKETS,
                        VCMLIB_INIT_GetLUTCacheSize(), VCMLIB_INIT_LUT_CACHE_BUCKETS, &VCMLIB_INIT_RepositoryAccess,
                        &VCMLIB_INIT_Semaphore, &VCMLIB_INIT_MemPools[0], &VCMLIB_INIT_MemPools[1], nullptr, nullptr,
                        &VCMLIB_INIT_MemPools[4], &VCMLIB_INIT_MemPools[5], &VCMLIB_INIT_MemPools[6],
                        &VCMLIB_INIT_MemPools[7], &VCMLIB_INIT_Logger);
  if (!r) {
    EVENT_LOG_TRACE(18, LIB, "VMCLIB_INIT_S_Init: VCMLIB_S_Init failed\n");
    return 0;
  }
  return 1;
}

static void VCMLIB_INIT_FillHandle(VolumeControlHandle_def* psHandle, const char* pszPath, DWORD dwJobId) {
  if (!psHandle) return;
  memset(psHandle, 0, sizeof *psHandle);
  if (pszPath) {
    size_t n = strnlen(pszPath, sizeof psHandle->szPath - 1);
    memcpy(psHandle->szPath, pszPath, n);
  }
  psHandle->dwJobId = dwJobId;
}

void VCMLIB_INIT_S_InitializeVolumeControlHandle(VolumeControlHandle_def* psHandle, DWORD dwJobId) {
  VCMLIB_INIT_FillHandle(psHandle, VCMLIB_INIT_REPOSITORY_PATH, dwJobId);
}

void VCMLIB_INIT_S_InitializeTemporaryVolumeControlHandle(VolumeControlHandle_def* psHandle, DWORD dwJobId) {
  VCMLIB_INIT_FillHandle(psHandle, VCMLIB_INIT_TEMPORARY_PREFIX VCMLIB_INIT_REPOSITORY_PATH, dwJobId);
}

void VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(VolumeControlHandle_def* psHandle,
                                                              const char* pszFolder) {
  VCMLIB_INIT_FillHandle(psHandle, pszFolder, 0);
}

void VCMLIB_INIT_S_PrintLUTCacheState(void) {
  VCMLIB_LUTCacheState_def s;
  if (!VCMLIB_S_GetLUTCacheState(&s)) {
    PrintToTrace("VCMLIB_INIT_S_PrintLUTCacheState: call to VCMLIB_S_GetLUTCacheState failed, can't print info");
    return;
  }
  // 64-bit products: the counters run far beyond 2^32 / 100.
  int occupied = s.dwCapacity ? static_cast<int>(static_cast<QWORD>(s.dwNumberOfElements) * 100 / s.dwCapacity) : 0;
  QWORD lookups = static_cast<QWORD>(s.dwHits) + s.dwMisses;
  int hitRate = lookups ? static_cast<int>(static_cast<QWORD>(s.dwHits) * 100 / lookups) : 0;
  static const char kSeparator[] = "|-----------------------------------------------------------------|\n";
  PrintToTrace("/-----------------------------------------------------------------\\\n");
  PrintToTrace("|--------- VCMLIB --> LUT Cache State ----------------------------|\n");
  PrintToTrace("%s", kSeparator);
  PrintToTrace("| Num Elements: %d      | Precentage Occupied: %d%% --------------|\n",
               static_cast<int>(s.dwNumberOfElements), occupied);
  PrintToTrace("%s", kSeparator);
  PrintToTrace("| Hits: %d              | Misses: %d      | Hit Rate: %3d%% ------|\n", static_cast<int>(s.dwHits),
               static_cast<int>(s.dwMisses), hitRate);
  PrintToTrace("%s", kSeparator);
  PrintToTrace("| CTL files  | Read: %d | Written: %d ----------------------------|\n",
               static_cast<int>(s.dwCTLFilesRead), static_cast<int>(s.dwCTLFilesWritten));
  PrintToTrace("%s", kSeparator);
  PrintToTrace("| SIG files  | Read: %d | Written: %d ----------------------------|\n",
               static_cast<int>(s.dwSIGFilesRead), static_cast<int>(s.dwSIGFilesWritten));
  PrintToTrace("%s", kSeparator);
  PrintToTrace("|--------- VCMLIB --> LUT Cache State - END ----------------------|\n");
  PrintToTrace("\\----------------------------------------------------------------/\n");
}

int REB_Logger_SetLoggerFunction(void) { return REB_DB_SetLoggerFunction(&REP_Logger); }
