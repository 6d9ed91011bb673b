#include "foundation/WdPool.h"
#include "foundation/RelaxedCounter.h"

#include "service/EventLog.h"

#include <cstdio>
#include <cstring>

LIST_ENTRY WD_POOL_sPoolsList = {&WD_POOL_sPoolsList, &WD_POOL_sPoolsList};

// Guards WD_POOL_sPoolsList; made by WD_POOL_S_Init.
static M_SEMAPHORE_HANDLE_def* hPoolsListSemaphore = nullptr;

int WD_POOL_S_Init(void) {
  if (!hPoolsListSemaphore && !(hPoolsListSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, Internal, "WD_POOL_S_Init: Can't create the lock of the watchdog pools list\n");
    return 0;
  }
  return 1;
}

// Makes up to n entries on the free list; the number made. Under the pool's
// lock, or at creation.
static int WD_POOL_Allocate(WD_POOL_def* pool, int n) {
  for (int made = 0; made < n; ++made) {
    auto* e = static_cast<WD_POOL_ENTRY_def*>(MEM_S_GetChunk(&pool->sChunks));
    if (!e) {
      EVENT_LOG_TRACE(18, Internal,
                      "WD_POOL_Allocate: Try to allocate %d wd however only %d were allocate , failed to get memory\n",
                      n, made);
      PrintToTrace("WD_POOL_Allocate: Try to allocate %d wd however only %d were allocate , failed to get memory\n",
                   n, made);
      return made;
    }
    e->dwValue = WD_POOL_ENTRY_INITIAL_VALUE;
    e->pNext = pool->pFreeHead;
    pool->pFreeHead = e;
    St(pool->iFree, pool->iFree + 1);
  }
  return n;
}

int WD_POOL_S_Create(WD_POOL_def* pPool, int iInitialCount, int iGrowth, const char* pszName) {
  if (!pPool) return 0;
  if (!pszName) pszName = "";
  if (!hPoolsListSemaphore) {
    EVENT_LOG_TRACE(18, Internal, "WD_POOL_S_Create : watchdog pools are not initialised, can't create [%s]\n",
                    pszName);
    return 0;
  }
  if (iInitialCount < 0 || iGrowth < 0) {
    EVENT_LOG_TRACE(18, Internal, "WD_POOL_S_Create : pool [%s] has a negative count (initial %d, growth %d)\n",
                    pszName, iInitialCount, iGrowth);
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&pPool->sChunks, sizeof(WD_POOL_ENTRY_def), static_cast<DWORD>(iInitialCount),
                           static_cast<DWORD>(iGrowth), pszName)) {
    EVENT_LOG_TRACE(18, Internal, "WD_POOL_S_Create : Can not Init wd pool->fail to create memory pool\n");
    PrintToTrace("WD_POOL_S_Create : Can not Init wd pool->fail to create memory pool\n");
    return 0;
  }
  pPool->iGrowth = iGrowth;
  pPool->iUsed = 0;
  pPool->pFreeHead = nullptr;
  pPool->iFree = 0;
  pPool->hLock = nullptr;
  size_t n = strnlen(pszName, WD_POOL_NAME_SIZE - 1);
  memcpy(pPool->szName, pszName, n);
  pPool->szName[n] = 0;
  if (WD_POOL_Allocate(pPool, iInitialCount) != iInitialCount) {
    EVENT_LOG_TRACE(18, Internal,
                    "WD_POOL_S_Create : Can not Init watchdog pool , however partial resources have been allocated "
                    "without the ability to release them - mem leak\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  if (!(pPool->hLock = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, Internal,
                    "WD_POOL_S_Create : Can not Allocate global sem, however partial resources have been allocated "
                    "without the ability to release them - mem leak\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  M_SemaphoreTake(hPoolsListSemaphore);
  InsertTailList(&WD_POOL_sPoolsList, &pPool->sLink);
  M_SemaphoreGive(hPoolsListSemaphore);
  return 1;
}

WD_POOL_ENTRY_def* WD_S_Get(WD_POOL_def* pPool) {
  if (!pPool || !pPool->hLock) return nullptr;
  M_SemaphoreTake(pPool->hLock);
  if (!pPool->pFreeHead && (pPool->iGrowth == 0 || WD_POOL_Allocate(pPool, pPool->iGrowth) == 0)) {
    M_SemaphoreGive(pPool->hLock);
    return nullptr;
  }
  WD_POOL_ENTRY_def* e = pPool->pFreeHead;
  pPool->pFreeHead = e->pNext;
  e->pNext = nullptr;
  St(pPool->iFree, pPool->iFree - 1);
  St(pPool->iUsed, pPool->iUsed + 1);
  M_SemaphoreGive(pPool->hLock);
  return e;
}

int WD_S_Free(WD_POOL_def* pPool, WD_POOL_ENTRY_def* pEntry) {
  if (!pPool || !pEntry || !pPool->hLock) return 0;
  M_SemaphoreTake(pPool->hLock);
  pEntry->pNext = pPool->pFreeHead;
  pPool->pFreeHead = pEntry;
  St(pPool->iFree, pPool->iFree + 1);
  St(pPool->iUsed, pPool->iUsed - 1);
  M_SemaphoreGive(pPool->hLock);
  return 1;
}

int WD_S_DeletePool(WD_POOL_def* pPool) {
  if (!pPool || !pPool->hLock) return 0;
  M_SEMAPHORE_HANDLE_def* lock = pPool->hLock;
  M_SemaphoreTake(lock);
  while (WD_POOL_ENTRY_def* e = pPool->pFreeHead) {
    pPool->pFreeHead = e->pNext;
    MEM_S_FreeChunk(&pPool->sChunks, e);
    St(pPool->iFree, pPool->iFree - 1);
  }
  pPool->hLock = nullptr;
  M_SemaphoreGive(lock);
  M_SemaphoreTake(hPoolsListSemaphore);
  RemoveEntryList(&pPool->sLink);
  M_SemaphoreGive(hPoolsListSemaphore);
  return WIN_DebugSemaphoreDelete(lock) ? 1 : 0;
}

void WD_POOL_S_Show(WD_POOL_def* pPool) {
  if (!pPool) return;
  INT nFree = Ld(pPool->iFree), used = Ld(pPool->iUsed);
  printf("\nWd pool %s\n", pPool->szName);
  printf("-----------------\n");
  printf("   Number Of Free Nodes = %d, Number of Used= %d, Total =%d\n", nFree, used, nFree + used);
  fflush(stdout);
}
