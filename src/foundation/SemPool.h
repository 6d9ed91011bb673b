// Semaphore pools: ready-made semaphores for synchronous requests to a
// worker thread. The requester takes an entry, posts its request with the
// entry's semaphore in it, waits on the semaphore and gives the entry back,
// so no semaphore is created or closed per request.
//
// Every semaphore of a pool is handed out in the pool's initial state (free
// or taken), whatever its previous user left behind: the hand-out checks
// the state and corrects it, with a trace line when it had to.
//
// A pool record is owned by its creator and must live as long as the
// process (its entry pool stays in the list of memory pools); create it once.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define SEM_POOL_NAME_SIZE MEM_POOL_NAME_SIZE
#define SEM_POOL_STATE_TAKEN 0
#define SEM_POOL_STATE_FREE 1

// Records
struct SEM_POOL_ENTRY_def {
  SEM_POOL_ENTRY_def* pNext;            // next free entry, null while handed out
  M_SEMAPHORE_HANDLE_def* hSemaphore;  // the pooled semaphore, used by whoever holds the entry
};

struct SEM_POOL_def {
  LIST_ENTRY sLink;              // in SEM_POOL_sPoolsList
  MEM_POOL_def sChunks;          // the entries, named after the pool
  INT iReserved;                 // from the creator, not used
  INT iInitialState;             // SEM_POOL_STATE_FREE or SEM_POOL_STATE_TAKEN
  INT iGrowth;                   // entries added when empty; 0: never grows
  INT iUsed;                     // entries handed out
  SEM_POOL_ENTRY_def* pFreeHead;
  INT iFree;                     // free entries
  M_SEMAPHORE_HANDLE_def* hLock;  // the pool's own lock; null once deleted
  char szName[SEM_POOL_NAME_SIZE];
};

// Globals
extern LIST_ENTRY SEM_POOL_sPoolsList;

// Operations
// Prepares the list of pools; 1.
int SEM_POOL_S_Init(void);
// Makes the entry pool, iInitialCount semaphores in iInitialState, and the
// pool's lock; lists the pool. 1, or 0 (what was made then stays allocated).
int SEM_POOL_S_Create(SEM_POOL_def* pPool, int iReserved, int iInitialState, int iInitialCount, int iGrowth,
                      const char* pszName);
// An entry whose semaphore is in the pool's state, or null when the pool is
// empty and cannot grow.
SEM_POOL_ENTRY_def* SEM_S_Get(SEM_POOL_def* pPool);
// Gives an entry back; 1 (0 for a null pool or entry or a deleted pool, and
// for an entry already free, which is reported and not put back twice).
int SEM_S_Free(SEM_POOL_def* pPool, SEM_POOL_ENTRY_def* pEntry);
// Deletes the semaphores of the free entries and the pool's lock and takes
// the pool off the list; entries still handed out are not touched. The
// result of the lock's deletion (0 for a pool already deleted).
int SEM_S_DeletePool(SEM_POOL_def* pPool);
// The pool's counters, to the console.
void SEM_POOL_S_Show(SEM_POOL_def* pPool);
void SEM_POOL_S_ShowAll(void);
// SEM_S_DeletePool on every listed pool; 1.
int SEM_S_DeleteAllPools(void);
