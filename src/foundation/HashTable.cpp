/*
 * Maintains named hash tables whose chains, node links and counters change under an optional
 * per-table lock, while a separate lock covers the list that makes tables findable by name.
 * HASH_InitializeHashModule has to succeed first, because creation draws on its pools and list
 * lock. Inserts, look-ups and removals all pick a chain through ChainOf and walk it from the head.
 * Both look-ups share HASH_FindNode and both removals share HASH_RemoveNode, so ordering and
 * unlinking rules live in one place each. No function here holds the list lock and a table lock
 * together.
 */
#include "foundation/HashTable.h"

#include "foundation/EventLog.h"

#include <cstdlib>
#include <cstring>

MEM_POOL_def HASH_sFreeHashTablesPool;
MEM_POOL_def HASH_sFreeHashNodesPool;
LIST_ENTRY HASH_sTablesList;

// Guards HASH_sTablesList.
static M_SEMAPHORE_HANDLE_def* hTablesListSemaphore = nullptr;
static int s_flInitialized = 0;

// Chain heads are read without the lock by the empty-chain test, so every
// relinking is a single atomic store; node counters may be read unlocked.
static inline HASH_NODE_def* LoadLink(HASH_NODE_def* const& link) { return __atomic_load_n(&link, __ATOMIC_ACQUIRE); }
// The release order pairs with the acquire in LoadLink: whatever was written to a node before it
// is linked is visible to a thread that sees the link.
static inline void StoreLink(HASH_NODE_def*& link, HASH_NODE_def* node) {
  __atomic_store_n(&link, node, __ATOMIC_RELEASE);
}
static inline void StoreCount(DWORD& v, DWORD x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// Returns the slot itself, not a copy, so callers can replace the head. With 2048 buckets, keys
// 101 and 2149 both land in chain 101. The modulo relies on creation refusing 0 buckets.
static inline HASH_NODE_def*& ChainOf(HASH_TABLE_def* t, DWORD key) { return t->ppChains[key % t->dwBuckets]; }

static inline void HASH_Lock(HASH_TABLE_def* t) {
  if (t->iLocked) M_SemaphoreTake(t->hLock);
}
static inline void HASH_Unlock(HASH_TABLE_def* t) {
  if (t->iLocked) M_SemaphoreGive(t->hLock);
}

// Each step first checks whether its resource already exists, so a call after a partial failure
// resumes where the last one stopped. The flag is set last and thus vouches for the list, its lock
// and both pools.
int HASH_InitializeHashModule(void) {
  if (s_flInitialized) return 1;
  // A null Flink marks a list head not yet set up; initialising it again would drop tables already
  // linked.
  if (!HASH_sTablesList.Flink) InitializeHeadList(&HASH_sTablesList);
  if (!hTablesListSemaphore && !(hTablesListSemaphore = WIN_DebugSemaphoreCreate(1))) return 0;
  if (!HASH_sFreeHashTablesPool.hLock &&
      !MEM_S_CreateMEMPool(&HASH_sFreeHashTablesPool, sizeof(HASH_TABLE_def), HASH_TABLES_POOL_INITIAL,
                           HASH_TABLES_POOL_GROWTH, HASH_TABLES_POOL_NAME))
    return 0;
  if (!HASH_sFreeHashNodesPool.hLock &&
      !MEM_S_CreateMEMPool(&HASH_sFreeHashNodesPool, sizeof(HASH_NODE_def), HASH_NODES_POOL_INITIAL,
                           HASH_NODES_POOL_GROWTH, HASH_NODES_POOL_NAME))
    return 0;
  s_flInitialized = 1;
  return 1;
}

// Every failure gives back what was obtained so far. The table joins the list only as the last
// step, so HASH_GetHashTableByName can't return a half-filled record.
HASH_TABLE_def* HASH_CreateNewHash(DWORD dwBuckets, const char* pszName, int iMoveForward, int iLocked,
                                   int iDuplicates, HASH_COMPARE_CALLBACK pfnCompare) {
  if (!pszName) pszName = "";
  if (!s_flInitialized) {
    EVENT_LOG_TRACE(18, Internal, "HASH_CreateNewHash: hash module is not initialised, can't create [%s]\n",
                    pszName);
    return nullptr;
  }
  if (dwBuckets == 0) {
    EVENT_LOG_TRACE(18, Internal, "HASH_CreateNewHash: table [%s] needs at least one chain\n", pszName);
    return nullptr;
  }
  auto* t = static_cast<HASH_TABLE_def*>(MEM_S_GetChunk(&HASH_sFreeHashTablesPool));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  t->ppChains = static_cast<HASH_NODE_def**>(calloc(dwBuckets, sizeof(HASH_NODE_def*)));
  if (!t->ppChains) {
    MEM_S_FreeChunk(&HASH_sFreeHashTablesPool, t);
    return nullptr;
  }
  if (iLocked && !(t->hLock = WIN_DebugSemaphoreCreate(1))) {
    free(t->ppChains);
    MEM_S_FreeChunk(&HASH_sFreeHashTablesPool, t);
    return nullptr;
  }
  t->dwBuckets = dwBuckets;
  // Names are cut to 254 characters plus the terminator. A look-up compares the stored form, so a
  // longer name won't match its own table.
  size_t n = strnlen(pszName, HASH_TABLE_NAME_SIZE - 1);
  memcpy(t->szName, pszName, n);
  t->szName[n] = 0;
  t->iDuplicates = iDuplicates ? 1 : 0;
  // Duplicates win over move forward: swapping nodes would change which of several items under one
  // key counts as the first.
  t->iMoveForward = (iMoveForward && !iDuplicates) ? 1 : 0;
  t->iLocked = iLocked ? 1 : 0;
  t->pfnCompare = pfnCompare;
  M_SemaphoreTake(hTablesListSemaphore);
  InsertTailList(&HASH_sTablesList, &t->sLink);
  M_SemaphoreGive(hTablesListSemaphore);
  return t;
}

// Whether a stored node holds the item being inserted. Without a compare
// callback only the very same pointer counts as the same item.
static inline int HASH_IsSameItem(HASH_TABLE_def* t, void* newData, void* stored) {
  if (!t->iDuplicates) return 1;
  if (!t->pfnCompare) return newData == stored;
  return t->pfnCompare(newData, stored) == 1;
}

// The walk goes through the whole chain before adding, which both rules out an existing match and
// finds the tail to append to. A null pData is stored, yet the result is null just as on failure.
void* HASH_InsertGenericNodeIntoHash(DWORD dwKey, void* pData, HASH_TABLE_def* pTable) {
  if (!pTable || !pTable->ppChains) return nullptr;
  HASH_Lock(pTable);
  HASH_NODE_def*& head = ChainOf(pTable, dwKey);
  HASH_NODE_def* last = nullptr;
  for (HASH_NODE_def* n = head; n; n = n->pNext) {
    if (n->dwKey == dwKey && HASH_IsSameItem(pTable, pData, n->pData)) {
      void* r = n->pData == pData ? pData : nullptr;
      HASH_Unlock(pTable);
      return r;
    }
    last = n;
  }
  auto* node = static_cast<HASH_NODE_def*>(MEM_S_GetChunk(&HASH_sFreeHashNodesPool));
  if (!node) {
    HASH_Unlock(pTable);
    return nullptr;
  }
  // All fields are filled in before StoreLink makes the node reachable.
  node->dwKey = dwKey;
  node->pNext = nullptr;
  node->pData = pData;
  if (last)
    StoreLink(last->pNext, node);
  else
    StoreLink(head, node);
  StoreCount(pTable->dwNodes, pTable->dwNodes + 1);
  HASH_Unlock(pTable);
  return pData;
}

// Finds the first node with the key under the lock and moves it forward
// when the table says so; *pdwPosition gets its 1-based position before
// the move.
static HASH_NODE_def* HASH_FindNode(HASH_TABLE_def* t, DWORD key, DWORD* pdwPosition) {
  HASH_NODE_def*& head = ChainOf(t, key);
  HASH_NODE_def* prevPrev = nullptr;
  HASH_NODE_def* prev = nullptr;
  DWORD pos = 1;
  for (HASH_NODE_def* n = head; n; prevPrev = prev, prev = n, n = n->pNext, ++pos) {
    if (n->dwKey != key) continue;
    *pdwPosition = pos;
    // Example: in chain A, B, C a search for C reports position 3 and leaves A, C, B; the next one
    // reports 2 and leaves C, A, B. The successor of n is saved into prev before n's own link is
    // overwritten, and the head never turns null during the swap.
    if (t->iMoveForward && prev) {
      // prevPrev -> prev -> n -> next  becomes  prevPrev -> n -> prev -> next
      StoreLink(prev->pNext, n->pNext);
      StoreLink(n->pNext, prev);
      if (prevPrev)
        StoreLink(prevPrev->pNext, n);
      else
        StoreLink(head, n);
    }
    return n;
  }
  return nullptr;
}

void* HASH_GetDataFromHash(DWORD dwKey, HASH_TABLE_def* pTable) {
  if (!pTable || !pTable->ppChains) return nullptr;
  // Only the null test uses this unlocked read; HASH_FindNode reads the head again under the lock.
  if (!LoadLink(ChainOf(pTable, dwKey))) return nullptr;
  HASH_Lock(pTable);
  DWORD pos = 0;
  HASH_NODE_def* n = HASH_FindNode(pTable, dwKey, &pos);
  void* r = nullptr;
  if (n) {
    if (pos > pTable->dwLongestSearch) StoreCount(pTable->dwLongestSearch, pos);
    r = n->pData;
  }
  HASH_Unlock(pTable);
  return r;
}

// The node is returned after the lock is released, so the caller must make sure nobody removes it
// while in use: removal hands it back to the pool.
HASH_NODE_def* HASH_GetNodeFromHash(DWORD dwKey, HASH_TABLE_def* pTable) {
  if (!pTable || !pTable->ppChains) return nullptr;
  if (!LoadLink(ChainOf(pTable, dwKey))) return nullptr;
  HASH_Lock(pTable);
  DWORD pos = 0;
  HASH_NODE_def* n = HASH_FindNode(pTable, dwKey, &pos);
  HASH_Unlock(pTable);
  return n;
}

// Unlinks the first node with the key (and, when bySpecificData, this very
// data) and gives it back to the pool; its data, or null.
static void* HASH_RemoveNode(DWORD key, void* data, int bySpecificData, HASH_TABLE_def* t, int takeLock) {
  if (!t || !t->ppChains) return nullptr;
  if (!LoadLink(ChainOf(t, key))) return nullptr;
  // Remembers whether the lock is taken here, so that a caller's own lock isn't released at the
  // end.
  int locking = takeLock && t->iLocked;
  if (locking) M_SemaphoreTake(t->hLock);
  HASH_NODE_def*& head = ChainOf(t, key);
  HASH_NODE_def* prev = nullptr;
  void* r = nullptr;
  for (HASH_NODE_def* n = head; n; prev = n, n = n->pNext) {
    if (n->dwKey != key || (bySpecificData && n->pData != data)) continue;
    if (prev)
      StoreLink(prev->pNext, n->pNext);
    else
      StoreLink(head, n->pNext);
    // Data and successor are read before the node is freed, and the loop ends at once, since a
    // freed node's link must not be followed.
    r = n->pData;
    StoreCount(t->dwNodes, t->dwNodes - 1);
    MEM_S_FreeChunk(&HASH_sFreeHashNodesPool, n);
    break;
  }
  if (locking) M_SemaphoreGive(t->hLock);
  return r;
}

void* HASH_RemoveNodeFromHash(DWORD dwKey, HASH_TABLE_def* pTable, int iTakeLock) {
  return HASH_RemoveNode(dwKey, nullptr, 0, pTable, iTakeLock);
}

void* HASH_RemoveSpecificDataFromHash(DWORD dwKey, void* pData, HASH_TABLE_def* pTable, int iTakeLock) {
  return HASH_RemoveNode(dwKey, pData, 1, pTable, iTakeLock);
}

// Here link is the address of the pointer leading to the current node, so head and inner nodes
// unlink alike. With A, B, C and a filter choosing B, link moves to A's pNext, which then receives
// C. Without duplicates the filter is ignored and every node goes.
int HASH_CleanHashTable(HASH_TABLE_def* pTable, void* pArgument, HASH_FILTER_CALLBACK pfnFilter,
                        HASH_RELEASE_CALLBACK pfnRelease) {
  if (!pTable || !pTable->ppChains) return 0;
  if (pTable->iDuplicates && !pfnFilter) {
    EVENT_LOG_TRACE(16, Internal, "HASH_CleanHashTable: error, we allow doubles and there is no function.\n");
    return 0;
  }
  HASH_Lock(pTable);
  for (DWORD i = 0; i < pTable->dwBuckets; ++i) {
    HASH_NODE_def** link = &pTable->ppChains[i];
    while (HASH_NODE_def* n = *link) {
      if (pTable->iDuplicates && pfnFilter(n->pData, pArgument) != 1) {
        link = &n->pNext;
        continue;
      }
      // Runs with the table lock held and the node still linked, so the callback must leave this
      // chain unchanged.
      if (pfnRelease) pfnRelease(n->pData);
      StoreLink(*link, n->pNext);
      StoreCount(pTable->dwNodes, pTable->dwNodes - 1);
      MEM_S_FreeChunk(&HASH_sFreeHashNodesPool, n);
    }
  }
  HASH_Unlock(pTable);
  return 1;
}

void* HASH_GetSpecificDataFromHashEntry(DWORD dwPosition, DWORD dwChainIndex, HASH_TABLE_def* pTable) {
  if (!pTable || !pTable->ppChains || dwPosition == 0 || dwChainIndex >= pTable->dwBuckets) return nullptr;
  HASH_Lock(pTable);
  HASH_NODE_def* n = pTable->ppChains[dwChainIndex];
  // Stops early at the chain's end, so a position past it yields null. Positions hold only for
  // this call, as inserts, removals and move forward can shift them.
  for (DWORD pos = 1; n && pos < dwPosition; ++pos) n = n->pNext;
  void* r = n ? n->pData : nullptr;
  HASH_Unlock(pTable);
  return r;
}

int HASH_GetMaxAndMinValues(HASH_TABLE_def* pTable, DWORD* pdwMax, DWORD* pdwMin) {
  if (!pTable || !pTable->ppChains || !pdwMax || !pdwMin) return 0;
  // Starting the minimum at the limit is what caps it: chains of 250 and 300 nodes give 300 and
  // 200.
  DWORD longest = 0, shortest = HASH_MIN_CHAIN_REPORT_LIMIT;
  // Under the lock: a node removed during the walk goes back to its pool,
  // which reuses the node's link word at once.
  HASH_Lock(pTable);
  for (DWORD i = 0; i < pTable->dwBuckets; ++i) {
    DWORD len = 0;
    for (HASH_NODE_def* n = pTable->ppChains[i]; n; n = n->pNext) ++len;
    if (len > longest) longest = len;
    if (len < shortest) shortest = len;
  }
  HASH_Unlock(pTable);
  *pdwMax = longest;
  *pdwMin = shortest;
  return 1;
}

// Creation doesn't reject a repeated name; the earliest table created with it is returned.
HASH_TABLE_def* HASH_GetHashTableByName(const char* pszName) {
  if (!pszName || !s_flInitialized) return nullptr;
  HASH_TABLE_def* found = nullptr;
  M_SemaphoreTake(hTablesListSemaphore);
  // The list is circular, so the walk ends on returning to the head, which is not part of a table.
  for (LIST_ENTRY* e = HASH_sTablesList.Flink; e != &HASH_sTablesList; e = e->Flink) {
    HASH_TABLE_def* t = CONTAINING_RECORD(e, HASH_TABLE_def, sLink);
    if (strcmp(t->szName, pszName) == 0) {
      found = t;
      break;
    }
  }
  M_SemaphoreGive(hTablesListSemaphore);
  return found;
}

void HASH_PrintHash(HASH_TABLE_def* pTable, HASH_PRINT_CALLBACK pfnPrint) {
  if (!pTable || !pTable->ppChains || !pfnPrint) return;
  HASH_Lock(pTable);
  for (DWORD i = 0; i < pTable->dwBuckets; ++i)
    for (HASH_NODE_def* n = pTable->ppChains[i]; n; n = n->pNext)
      if (n->pData) pfnPrint(n->pData);
  HASH_Unlock(pTable);
}

// These give constant answers, so a null from a find says nothing about whether the file exists.
void InitializeHashTable(void) {}
void UnixInitializeHashTable(void) {}
void UnixClearHashTable(void) {}
int AddHashNode(void*) { return 0; }
int UnixAddHashNode(void*) { return 0; }
void* FindHashNodeByName(const char*) { return nullptr; }
void* FindHashNodeByCrc(DWORD) { return nullptr; }
void* UnixFindHashNodeByCrcAndVolume(DWORD, DWORD) { return nullptr; }
void RemoveHashNodeByCRC(DWORD) {}
void UnixRemoveHashNodeByCRCAndVolume(DWORD, DWORD) {}
