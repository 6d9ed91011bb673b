// Buffers for continuous-data records.
#include "cow/Csm.h"

#include "foundation/EventLog.h"
#include "foundation/MemPool.h"

#include <cstdlib>

// Hands out byte buffers from three fixed-size pools, or from the heap above the largest class,
// and keeps a running total of the bytes given out. The size alone picks the source, on the way
// out and on the way back, so a buffer must be returned with the size it was requested with.
// CSM_S_Init has to succeed before buffers are taken, and one lock covers both the allocation and
// the total.
M_SEMAPHORE_HANDLE_def* CSM_hProtectionSemaphore = nullptr;
QWORD uiTotalAllocatedContData = 0;

namespace {
MEM_POOL_def s_sSmall, s_sMedium, s_sLarge;  // their own locks; chosen under CSM_hProtectionSemaphore

// The bounds are inclusive: 8272 takes the small pool, 8273 the medium one, and 74385 gives null,
// which sends the caller to the heap.
MEM_POOL_def* PoolFor(DWORD dwSize) {
  if (dwSize <= CSM_SMALL_CHUNK_SIZE) return &s_sSmall;
  if (dwSize <= CSM_MEDIUM_CHUNK_SIZE) return &s_sMedium;
  if (dwSize <= CSM_LARGE_CHUNK_SIZE) return &s_sLarge;
  return nullptr;
}

bool MakePool(MEM_POOL_def* pool, DWORD size, DWORD count, const char* name) {
  // A pool that already has its lock is kept, so CSM_S_Init can be repeated without making it
  // again.
  if (pool->hLock || MEM_S_CreateMEMPool(pool, size, count, count, name)) return true;
  EVENT_LOG_TRACE(18, CDP, "CSM_S_Init: Could not create %s.\n", name);
  return false;
}
}  // namespace

int CSM_S_Init(void) {
  if (!MakePool(&s_sSmall, CSM_SMALL_CHUNK_SIZE, 32, "CSM_SmallContDataMemPool") ||
      !MakePool(&s_sMedium, CSM_MEDIUM_CHUNK_SIZE, 8, "CSM_MediumContDataMemPool") ||
      !MakePool(&s_sLarge, CSM_LARGE_CHUNK_SIZE, 2, "CSM_LargeContDataMemPool"))
    return 0;
  if (!CSM_hProtectionSemaphore) {
    CSM_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!CSM_hProtectionSemaphore) {
      EVENT_LOG_TRACE(18, CDP, "CSM_S_Init: Could not create CSM_hProtectionSemaphore.\n");
      return 0;
    }
    uiTotalAllocatedContData = 0;
  }
  return 1;
}

// Must use the same bounds as PoolFor, or the total drifts from what was handed out: 10000 counts
// as 24800, 80000 as itself.
DWORD CSM_S_CountedSize(DWORD dwSize) {
  if (dwSize <= CSM_SMALL_CHUNK_SIZE) return CSM_SMALL_CHUNK_SIZE;
  if (dwSize <= CSM_MEDIUM_CHUNK_SIZE) return CSM_MEDIUM_CHUNK_SIZE;
  if (dwSize <= CSM_LARGE_CHUNK_SIZE) return CSM_LARGE_CHUNK_SIZE;
  return dwSize;
}

BYTE* CSM_S_AllocBuffer(DWORD dwSize) {
  if (!CSM_hProtectionSemaphore) {
    EVENT_LOG_TRACE(16, CDP, "CSM_S_AllocBuffer: Could not allocate memory for buffer.\n");
    return nullptr;
  }
  M_SemaphoreTake(CSM_hProtectionSemaphore);
  MEM_POOL_def* pool = PoolFor(dwSize);
  BYTE* b = pool ? static_cast<BYTE*>(MEM_S_GetChunk(pool)) : static_cast<BYTE*>(malloc(dwSize));
  // Only a successful allocation is counted, so a failed one needs no correction.
  if (b) uiTotalAllocatedContData += CSM_S_CountedSize(dwSize);
  M_SemaphoreGive(CSM_hProtectionSemaphore);
  if (!b) EVENT_LOG_TRACE(16, CDP, "CSM_S_AllocBuffer: Could not allocate memory for buffer.\n");
  return b;
}

int CSM_S_FreeBuffer(BYTE* pbBuffer, DWORD dwSize) {
  if (!pbBuffer) {
    EVENT_LOG_TRACE(16, CDP, "CSM_S_FreeBuffer: Null Buffer\n");
    return 0;
  }
  M_SemaphoreTake(CSM_hProtectionSemaphore);
  if (MEM_POOL_def* pool = PoolFor(dwSize))
    MEM_S_FreeChunk(pool, pbBuffer);
  else
    free(pbBuffer);
  uiTotalAllocatedContData -= CSM_S_CountedSize(dwSize);
  M_SemaphoreGive(CSM_hProtectionSemaphore);
  return 1;
}

QWORD CSM_S_GetTotalAllocated(void) {
  if (!CSM_hProtectionSemaphore) return 0;
  M_SemaphoreTake(CSM_hProtectionSemaphore);
  const QWORD n = uiTotalAllocatedContData;
  M_SemaphoreGive(CSM_hProtectionSemaphore);
  return n;
}
