// Watchdog pools: pools of the same shape as the semaphore pools whose
// entries hold a 32-bit value (1 when the entry is made) instead of a
// semaphore.
//
// A pool record is owned by its creator and must live as long as the
// process (its entry pool stays in the list of memory pools); create it once.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define WD_POOL_NAME_SIZE MEM_POOL_NAME_SIZE
#define WD_POOL_ENTRY_INITIAL_VALUE 1

// Records
struct WD_POOL_ENTRY_def {
  WD_POOL_ENTRY_def* pNext;  // next free entry, null while handed out
  DWORD dwValue;
};

struct WD_POOL_def {
  LIST_ENTRY sLink;              // in WD_POOL_sPoolsList
  MEM_POOL_def sChunks;          // the entries, named after the pool
  INT iGrowth;                   // entries added when empty; 0: never grows
  INT iUsed;                     // entries handed out
  WD_POOL_ENTRY_def* pFreeHead;
  INT iFree;                     // free entries
  M_SEMAPHORE_HANDLE_def* hLock;  // the pool's own lock; null once deleted
  char szName[WD_POOL_NAME_SIZE];
};

// Globals
extern LIST_ENTRY WD_POOL_sPoolsList;

// Operations
// Prepares the list of pools; 1.
int WD_POOL_S_Init(void);
// Makes the entry pool, iInitialCount entries and the pool's lock; lists the
// pool. 1, or 0 (what was made then stays allocated).
int WD_POOL_S_Create(WD_POOL_def* pPool, int iInitialCount, int iGrowth, const char* pszName);
// A free entry, or null when the pool is empty and cannot grow.
WD_POOL_ENTRY_def* WD_S_Get(WD_POOL_def* pPool);
// Gives an entry back; 1 (0 for a null pool or entry or a deleted pool, and
// for an entry already free, which is reported and not put back twice).
int WD_S_Free(WD_POOL_def* pPool, WD_POOL_ENTRY_def* pEntry);
// Gives the free entries back to the entry pool, deletes the pool's lock and
// takes the pool off the list. The result of the lock's deletion (0 for a
// pool already deleted).
int WD_S_DeletePool(WD_POOL_def* pPool);
// The pool's counters, to the console.
void WD_POOL_S_Show(WD_POOL_def* pPool);
