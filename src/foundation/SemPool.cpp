/*
 * Keeps pools of ready-made semaphores on free lists, with the list, counter and growth work done
 * by the shared entry_pool templates. SEM_POOL_S_Init must succeed first, because creation refuses
 * to run without the list lock. SEM_S_Get takes an entry, passing SEM_POOL_Allocate as the way to
 * grow, and then polls the semaphore to bring it into the pool's state. Two kinds of lock are
 * involved: one for the list of pools and one in each pool.
 */
#include "foundation/SemPool.h"
#include "foundation/EntryPool.h"
#include "foundation/RelaxedCounter.h"

#include "foundation/EventLog.h"

#include <cstring>

// The head points at itself, which is an empty list, so it can be walked before any pool exists.
LIST_ENTRY SEM_POOL_sPoolsList = {&SEM_POOL_sPoolsList, &SEM_POOL_sPoolsList};

// Guards SEM_POOL_sPoolsList; made by SEM_POOL_S_Init.
static M_SEMAPHORE_HANDLE_def* hPoolsListSemaphore = nullptr;

int SEM_POOL_S_Init(void) {
  // A repeated call keeps the existing lock and returns 1; after a failure the call can be made
  // again.
  if (!hPoolsListSemaphore && !(hPoolsListSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, Internal, "SEM_POOL_S_Init: Can't create the lock of the semaphore pools list\n");
    return 0;
  }
  return 1;
}

// Makes up to n entries with a new semaphore each, in the pool's state, on
// the free list; the number made. Under the pool's lock, or at creation.
static int SEM_POOL_Allocate(SEM_POOL_def* pool, int n) {
  // Only entries that reached the free list are counted: with n = 5 and the third chunk refused,
  // the result is 2 and those two stay usable.
  for (int made = 0; made < n; ++made) {
    auto* e = static_cast<SEM_POOL_ENTRY_def*>(MEM_S_GetChunk(&pool->sChunks));
    if (!e) {
      EVENT_LOG_TRACE(18, Internal,
                      "SEM_POOL_Allocate: Try to allocate %d Semaphors however only %d were allocate , failed to "
                      "get memory\n",
                      n, made);
      PrintToTrace("SEM_POOL_Allocate: Try to allocate %d Semaphors however only %d were allocate , failed to get "
                   "memory\n",
                   n, made);
      return made;
    }
    e->hSemaphore = WIN_DebugSemaphoreCreate(pool->iInitialState);
    if (!e->hSemaphore) {
      // The chunk is not on the free list yet, so it must go back here or nothing would refer to
      // it.
      MEM_S_FreeChunk(&pool->sChunks, e);
      EVENT_LOG_TRACE(18, Internal,
                      "SEM_POOL_Allocate: Try to allocate %d Semaphors however only %d were allocate , failed to "
                      "create semaphores\n",
                      n, made);
      PrintToTrace("SEM_POOL_Allocate: Try to allocate %d Semaphors however only %d were allocate , failed to "
                   "create semaphores\n",
                   n, made);
      return made;
    }
    entry_pool::AddFree(pool, e);
  }
  return n;
}

int SEM_POOL_S_Create(SEM_POOL_def* pPool, int iReserved, int iInitialState, int iInitialCount, int iGrowth,
                      const char* pszName) {
  if (!pPool) return 0;
  if (!pszName) pszName = "";
  if (!hPoolsListSemaphore) {
    EVENT_LOG_TRACE(18, Internal, "SEM_POOL_S_Create : semaphore pools are not initialised, can't create [%s]\n",
                    pszName);
    return 0;
  }
  // Checked before the casts below, where -1 would turn into the DWORD 4294967295.
  if (iInitialCount < 0 || iGrowth < 0) {
    EVENT_LOG_TRACE(18, Internal, "SEM_POOL_S_Create : pool [%s] has a negative count (initial %d, growth %d)\n",
                    pszName, iInitialCount, iGrowth);
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&pPool->sChunks, sizeof(SEM_POOL_ENTRY_def), static_cast<DWORD>(iInitialCount),
                           static_cast<DWORD>(iGrowth), pszName)) {
    EVENT_LOG_TRACE(18, Internal, "SEM_POOL_S_Create : Can not Init semaphore pool->fail to create memory pool\n");
    PrintToTrace("SEM_POOL_S_Create : Can not Init semaphore pool->fail to create memory pool\n");
    return 0;
  }
  pPool->iReserved = iReserved;
  // Any nonzero argument becomes SEM_POOL_STATE_FREE. This must be set before SEM_POOL_Allocate
  // runs, which creates each semaphore with it.
  pPool->iInitialState = iInitialState ? SEM_POOL_STATE_FREE : SEM_POOL_STATE_TAKEN;
  entry_pool::Reset(pPool, iGrowth, pszName);
  // An initial count of 0 passes, as 0 entries are asked for and 0 made; the first entries then
  // come from growth.
  if (SEM_POOL_Allocate(pPool, iInitialCount) != iInitialCount) {
    EVENT_LOG_TRACE(18, Internal,
                    "SEM_POOL_S_Create : Can not Init semaphore pool , however partial resources have been allocated "
                    "without the ability to release them - mem leak\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  if (!(pPool->hLock = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, Internal,
                    "SEM_POOL_S_Create : Can not Allocate global Semphore, however partial resources have been "
                    "allocated without the ability to release them - mem leak\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  // Listed last, so SEM_POOL_S_ShowAll and SEM_S_DeleteAllPools meet only pools that were
  // completely set up.
  entry_pool::List(hPoolsListSemaphore, &SEM_POOL_sPoolsList, pPool);
  return 1;
}

// Brings a semaphore handed out by the pool into the pool's state.
static void SEM_CheckSemaphoreStatus(SEM_POOL_def* pool, M_SEMAPHORE_HANDLE_def* s) {
  DWORD status;
  // The zero timeout makes this a poll. The wait is alertable, and WAIT_IO_COMPLETION says only
  // that a queued callback ran, not what state the semaphore has, so the poll is repeated.
  while ((status = WaitForSingleObjectEx(s->hSemaphore, 0, TRUE)) == WAIT_IO_COMPLETION) {
  }
  // The poll waits on the raw handle, so the take is recorded separately, before any give below.
  if (status != WAIT_TIMEOUT) WIN_DebugSemaphoreRecordTake(s, __FILE__, __LINE__);
  // A successful poll has itself taken the semaphore, so a give is needed in both usual cases: 1
  // goes to 0 and back to 1, while a timeout means 0, which the give raises to 1.
  if (pool->iInitialState == SEM_POOL_STATE_FREE) {
    if (status == WAIT_TIMEOUT) {
      EVENT_LOG_TRACE(8, Internal,
                      "SEM_CheckSemaphoreStatus : In pool %s, The semaphore should be status 1 but was in status 0 "
                      "(M_SemaphoreGive before return to caller)\n",
                      pool->szName);
      M_SemaphoreGive(s);
    } else if (status == WAIT_OBJECT_0) {
      M_SemaphoreGive(s);
    } else {
      M_SemaphoreGive(s);
      EVENT_LOG_TRACE(8, Internal, "SEM_CheckSemaphoreStatus : In pool %s, dwSemStatus = 0x%x \n", pool->szName,
                      status);
    }
    return;
  }
  if (status == WAIT_OBJECT_0) {
    // It was free; the attempt has taken it, as the pool promises.
    EVENT_LOG_TRACE(8, Internal,
                    "SEM_CheckSemaphoreStatus : In pool %s, The semaphore should be status 0 but was in status 1 "
                    "(take it before return to caller)\n",
                    pool->szName);
  } else if (status != WAIT_TIMEOUT) {
    EVENT_LOG_TRACE(8, Internal, "SEM_CheckSemaphoreStatus : In pool %s, dwSemStatus = 0x%x \n", pool->szName,
                    status);
  }
}

SEM_POOL_ENTRY_def* SEM_S_Get(SEM_POOL_def* pPool) {
  SEM_POOL_ENTRY_def* e = entry_pool::Get(pPool, SEM_POOL_Allocate);
  // Done at hand-out, so whatever the previous holder did to the semaphore after giving the entry
  // back is corrected too.
  if (e) SEM_CheckSemaphoreStatus(pPool, e->hSemaphore);
  return e;
}

int SEM_S_Free(SEM_POOL_def* pPool, SEM_POOL_ENTRY_def* pEntry) { return entry_pool::Free(pPool, pEntry, "SEM_S_Free"); }

int SEM_S_DeletePool(SEM_POOL_def* pPool) {
  // The callback deletes just the semaphore; it does not return the entry's chunk to sChunks.
  return entry_pool::Delete(pPool, hPoolsListSemaphore,
                            [](SEM_POOL_ENTRY_def* e) { WIN_DebugSemaphoreDelete(e->hSemaphore); });
}

void SEM_POOL_S_Show(SEM_POOL_def* pPool) { entry_pool::Show(pPool, "Sem"); }

void SEM_POOL_S_ShowAll(void) {
  if (!hPoolsListSemaphore) return;
  // Held for the whole walk so the links stay valid; nothing called from the loop may take this
  // lock again, since its count is 1.
  M_SemaphoreTake(hPoolsListSemaphore);
  for (LIST_ENTRY* e = SEM_POOL_sPoolsList.Flink; e != &SEM_POOL_sPoolsList; e = e->Flink)
    SEM_POOL_S_Show(CONTAINING_RECORD(e, SEM_POOL_def, sLink));
  M_SemaphoreGive(hPoolsListSemaphore);
}

int SEM_S_DeleteAllPools(void) {
  if (!hPoolsListSemaphore) return 1;
  // Each pass reads the head afresh, and the loop ends only because SEM_S_DeletePool takes the
  // pool off the list. The lock is given back first because the deletion is handed the same lock.
  for (;;) {
    M_SemaphoreTake(hPoolsListSemaphore);
    SEM_POOL_def* pool = IsListEmpty(&SEM_POOL_sPoolsList)
                             ? nullptr
                             : CONTAINING_RECORD(SEM_POOL_sPoolsList.Flink, SEM_POOL_def, sLink);
    M_SemaphoreGive(hPoolsListSemaphore);
    if (!pool) return 1;
    SEM_S_DeletePool(pool);
  }
}
