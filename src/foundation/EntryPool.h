// Internal to the semaphore and watchdog pools: the free list, counters,
// pool lock and list of pools that both keep the same way. A pool record
// has sLink, sChunks, iGrowth, iUsed, pFreeHead, iFree, hLock and szName;
// an entry has pNext. Each module keeps its own list of pools and the lock
// of that list, and its own texts; only the mechanics live here.
//
// The free list ends in a sentinel, not in null, so that pNext is null
// exactly while an entry is handed out: an entry given back whose pNext is
// set is looked for on the free list and, when found there, reported and
// not put back twice. (Free entries are not poisoned for AddressSanitizer:
// the semaphore a free entry keeps must stay visible to the leak checker.)
#pragma once

#include "foundation/EventLog.h"

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/RelaxedCounter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace entry_pool {

// The end of every free list of entries of this type.
template <class Entry>
Entry* End() {
  static Entry end{};
  return &end;
}

// True when the free list holds e. Under the pool's lock.
template <class Pool, class Entry>
bool OnFreeList(Pool* pool, Entry* e) {
  INT left = pool->iFree;
  for (Entry* f = pool->pFreeHead; f && f != End<Entry>() && left >= 0; f = f->pNext, --left)
    if (f == e) return true;
  return false;
}

// The fields of a new pool: no entries, no lock yet, the name cut to the
// record's size.
template <class Pool>
void Reset(Pool* pool, int growth, const char* name) {
  pool->iGrowth = growth;
  pool->iUsed = 0;
  pool->pFreeHead = End<std::remove_pointer_t<decltype(pool->pFreeHead)>>();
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
  using Entry = std::remove_pointer_t<decltype(pool->pFreeHead)>;
  M_SemaphoreTake(pool->hLock);
  if (pool->pFreeHead == End<Entry>() && (pool->iGrowth == 0 || allocate(pool, pool->iGrowth) == 0)) {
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

// Gives an entry back; 1 (0 for a null pool or entry or a deleted pool, and
// for an entry already free, which is reported in the trace under the
// caller's name `who` and left as it is).
template <class Pool, class Entry>
int Free(Pool* pool, Entry* entry, const char* who) {
  if (!pool || !entry || !pool->hLock) return 0;
  M_SemaphoreTake(pool->hLock);
  if (entry->pNext && OnFreeList(pool, entry)) {
    M_SemaphoreGive(pool->hLock);
    EVENT_LOG_TRACE(18, Internal, "%s: entry 0x%llx of pool [%s] was already free (given back twice); not put back again\n",
                    who, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entry)), pool->szName);
    return 0;
  }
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
  using Entry = std::remove_pointer_t<decltype(pool->pFreeHead)>;
  M_SemaphoreTake(lock);
  while (pool->pFreeHead && pool->pFreeHead != End<Entry>()) {
    Entry* e = pool->pFreeHead;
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
