/*
 * Hands out and takes back small entries that each carry a 32-bit value, from named pools that can
 * grow. The handling of free entries and of the pools list is left to the shared entry_pool
 * functions; the code here supplies what is particular to these pools: how an entry is made and
 * that nothing in it needs releasing. WD_POOL_S_Init has to succeed first, since WD_POOL_S_Create
 * refuses to work without the lock of the pools list.
 */
#include "foundation/WdPool.h"
#include "foundation/EntryPool.h"

#include "foundation/EventLog.h"

// The head points to itself, which is an empty circular list, so it is valid before WD_POOL_S_Init
// runs.
LIST_ENTRY WD_POOL_sPoolsList = {&WD_POOL_sPoolsList, &WD_POOL_sPoolsList};

// Guards WD_POOL_sPoolsList; made by WD_POOL_S_Init.
static M_SEMAPHORE_HANDLE_def* hPoolsListSemaphore = nullptr;

int WD_POOL_S_Init(void) {
  // A failed creation leaves the pointer null, so a later call tries again.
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
      // The entries made before the failure stay on the free list, so the caller gets a smaller
      // batch, not none.
      return made;
    }
    e->dwValue = WD_POOL_ENTRY_INITIAL_VALUE;
    entry_pool::AddFree(pool, e);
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
  // The counts are cast to DWORD below, where -1 would become 4294967295.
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
  entry_pool::Reset(pPool, iGrowth, pszName);
  // The pool has no lock yet, but it is not listed either, so no other thread finds it through the
  // list.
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
  // Listing comes last: a pool found in the list already has its entries and its lock.
  entry_pool::List(hPoolsListSemaphore, &WD_POOL_sPoolsList, pPool);
  return 1;
}

// WD_POOL_Allocate goes along as the callback that makes further entries.
WD_POOL_ENTRY_def* WD_S_Get(WD_POOL_def* pPool) { return entry_pool::Get(pPool, WD_POOL_Allocate); }

int WD_S_Free(WD_POOL_def* pPool, WD_POOL_ENTRY_def* pEntry) { return entry_pool::Free(pPool, pEntry, "WD_S_Free"); }

int WD_S_DeletePool(WD_POOL_def* pPool) {
  // An entry owns nothing but its own memory, so the per-entry clean-up is empty.
  return entry_pool::Delete(pPool, hPoolsListSemaphore, [](WD_POOL_ENTRY_def*) {});
}

void WD_POOL_S_Show(WD_POOL_def* pPool) { entry_pool::Show(pPool, "Wd"); }
