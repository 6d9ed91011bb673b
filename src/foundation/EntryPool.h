// Internal to the semaphore and watchdog pools: the free list, counters,
// pool lock and list of pools that both keep the same way. A pool record
// has sLink, sChunks, iGrowth, iUsed, pFreeHead, iFree, hLock and szName;
// an entry has pNext. Each module keeps its own list of pools and the lock
// of that list, and its own texts; only the mechanics live here.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/RelaxedCounter.h"

#include <cstdio>
#include <cstring>

namespace entry_pool {

// The fields of a new pool: no entries, no lock yet, the name cut to the
// record's size.
template <class Pool>
void Reset(Pool* pool, int growth, const char* name) {
  pool->iGrowth = growth;
  pool->iUsed = 0;
  pool->pFreeHead = nullptr;
  pool->iFree = 0;
  pool->hLock = nullptr;
  size_t n = strnlen(name, sizeof pool->szName - 1);
  memcpy(pool->szName, name, n);
  pool->szName[n] = 0;
}

// Puts a new entry on the free list. Under the pool's lock, or at creation.
template <class Pool, class Entry>
void AddFree(Pool* pool, Entry* e) {
  e->pNext = pool->pFreeHead;
  pool->pFreeHead = e;
  St(pool->iFree, pool->iFree + 1);
}

// Lists a created pool.
template <class Pool>
void List(M_SEMAPHORE_HANDLE_def* listLock, LIST_ENTRY* list, Pool* pool) {
  M_SemaphoreTake(listLock);
  InsertTailList(list, &pool->sLink);
  M_SemaphoreGive(listLock);
}

// A free entry, growing the pool by allocate(pool, iGrowth) when it is
// empty; null when the pool is deleted, or empty and cannot grow.
template <class Pool, class Allocate>
auto Get(Pool* pool, Allocate allocate) -> decltype(pool->pFreeHead) {
  if (!pool || !pool->hLock) return nullptr;
  M_SemaphoreTake(pool->hLock);
  if (!pool->pFreeHead && (pool->iGrowth == 0 || allocate(pool, pool->iGrowth) == 0)) {
    M_SemaphoreGive(pool->hLock);
    return nullptr;
  }
  auto* e = pool->pFreeHead;
  pool->pFreeHead = e->pNext;
  e->pNext = nullptr;
  St(pool->iFree, pool->iFree - 1);
  St(pool->iUsed, pool->iUsed + 1);
  M_SemaphoreGive(pool->hLock);
  return e;
}

// Gives an entry back; 1 (0 for a null pool or entry or a deleted pool).
template <class Pool, class Entry>
int Free(Pool* pool, Entry* entry) {
  if (!pool || !entry || !pool->hLock) return 0;
  M_SemaphoreTake(pool->hLock);
  entry->pNext = pool->pFreeHead;
  pool->pFreeHead = entry;
  St(pool->iFree, pool->iFree + 1);
  St(pool->iUsed, pool->iUsed - 1);
  M_SemaphoreGive(pool->hLock);
  return 1;
}

// Gives the free entries back to the entry pool, each after release(entry),
// deletes the pool's lock and takes the pool off its list. The result of
// the lock's deletion (0 for a null pool or a pool already deleted).
template <class Pool, class Release>
int Delete(Pool* pool, M_SEMAPHORE_HANDLE_def* listLock, Release release) {
  if (!pool || !pool->hLock) return 0;
  M_SEMAPHORE_HANDLE_def* lock = pool->hLock;
  M_SemaphoreTake(lock);
  while (auto* e = pool->pFreeHead) {
    pool->pFreeHead = e->pNext;
    release(e);
    MEM_S_FreeChunk(&pool->sChunks, e);
    St(pool->iFree, pool->iFree - 1);
  }
  pool->hLock = nullptr;
  M_SemaphoreGive(lock);
  M_SemaphoreTake(listLock);
  RemoveEntryList(&pool->sLink);
  M_SemaphoreGive(listLock);
  return WIN_DebugSemaphoreDelete(lock) ? 1 : 0;
}

// The pool's counters, to the console, under "<kind> pool <name>".
template <class Pool>
void Show(Pool* pool, const char* kind) {
  if (!pool) return;
  INT nFree = Ld(pool->iFree), used = Ld(pool->iUsed);
  printf("\n%s pool %s\n", kind, pool->szName);
  printf("-----------------\n");
  printf("   Number Of Free Nodes = %d, Number of Used= %d, Total =%d\n", nFree, used, nFree + used);
  fflush(stdout);
}

}  // namespace entry_pool
