/*
 * Keeps tables of rows in memory, each row holding a data pointer and one unsigned value per
 * column, and threads every row onto one circular list per column. New rows go to the front of
 * each list, updated rows to their sorted place, and TBLINDX_S_SortIndexes rebuilds all the lists
 * in ascending order. One semaphore guards all tables. A walk starts with TBLINDX_S_GetFirst or
 * TBLINDX_S_GetLast, which keep the semaphore, steps without taking it again, and gives it back in
 * TBLINDX_S_EndGetting. TBLINDX_S_Init must succeed before a table can be created.
 */
#include "foundation/TableIndex.h"

#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <utility>

MEM_POOL_def TBLINDX_sTablesIndexesObjectsMemoryPool;
// Shared by the list of tables and the rows of every table, so a long walk or sort of one table
// holds up work on the others.
M_SEMAPHORE_HANDLE_def* TBLINDX_hProtectionSemaphore = nullptr;
LIST_ENTRY TBLINDX_sTablesList;

static int s_flInitialized = 0;

// Partitions of at most this many rows are finished by a selection sort.
static const size_t kSortCutoff = 8;

// Lets other threads run during a long sort under the lock. A zero-length
// sleep costs a timer round trip on Linux (over 100 us), a yield does not.
static inline void TBLINDX_Yield(void) { sched_yield(); }

int TBLINDX_S_Init(void) {
  if (s_flInitialized) return 1;
  // The pool and the semaphore are each tested first, so that a call after a partial failure makes
  // only what is still lacking.
  if (!TBLINDX_sTablesIndexesObjectsMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&TBLINDX_sTablesIndexesObjectsMemoryPool, sizeof(TBLINDX_TABLE_def), 0, 1,
                           TBLINDX_TABLES_POOL_NAME)) {
    PrintToTrace("TBLINDX_S_Init: Can't create TBLINDX_sTablesIndexesObjectsMemoryPool. \n");
    return 0;
  }
  if (!TBLINDX_hProtectionSemaphore && !(TBLINDX_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    PrintToTrace("TBLINDX_S_Init: Can't create TBLINDX_hProtectionSemaphore \n");
    return 0;
  }
  InitializeHeadList(&TBLINDX_sTablesList);
  s_flInitialized = 1;
  return 1;
}

// Row layout helpers.
static inline TBLINDX_NODE_INDEX_def* TBLINDX_IndexOf(TBLINDX_NODE_def* node, INT column) {
  // A row is one chunk: the node header, then an array with one entry per column. The column is
  // not checked here, so callers must pass one the table has.
  return reinterpret_cast<TBLINDX_NODE_INDEX_def*>(reinterpret_cast<char*>(node) + sizeof(TBLINDX_NODE_def)) +
         column;
}

// The reverse of TBLINDX_IndexOf. The column must be that of the list the link was found on: a
// link from column 2 lies two entries and a header past the start of the row, and any other number
// gives a wrong address.
static inline TBLINDX_NODE_def* TBLINDX_NodeOf(LIST_ENTRY* link, INT column) {
  char* index = reinterpret_cast<char*>(CONTAINING_RECORD(link, TBLINDX_NODE_INDEX_def, sLink));
  return reinterpret_cast<TBLINDX_NODE_def*>(index - sizeof(TBLINDX_NODE_def) -
                                             static_cast<size_t>(column) * sizeof(TBLINDX_NODE_INDEX_def));
}

static inline size_t TBLINDX_NodeSize(INT columns) {
  return sizeof(TBLINDX_NODE_def) + static_cast<size_t>(columns) * sizeof(TBLINDX_NODE_INDEX_def);
}

static inline bool TBLINDX_ValidColumn(const TBLINDX_TABLE_def* t, INT column) {
  return column >= 0 && column < t->iColumns;
}

static void TBLINDX_CopyName(char* dst, const char* src) {
  // Cuts a name to TBLINDX_NAME_SIZE - 1 characters and always ends it with a zero; a null source
  // gives an empty name.
  size_t n = src ? strnlen(src, TBLINDX_NAME_SIZE - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

TBLINDX_TABLE_def* TBLINDX_S_Create(const char* pszName, INT iColumns, ...) {
  // A table name too long for its field is refused, whereas column names are cut to fit. The
  // arguments after iColumns must be exactly that many const char pointers, as nothing else tells
  // the loop below where to stop.
  if (!s_flInitialized || !pszName || strnlen(pszName, TBLINDX_NAME_SIZE) >= TBLINDX_NAME_SIZE || iColumns < 1)
    return nullptr;
  EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: ENTER, TableName = %s\n", pszName);
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  TBLINDX_TABLE_def* t = static_cast<TBLINDX_TABLE_def*>(MEM_S_GetChunk(&TBLINDX_sTablesIndexesObjectsMemoryPool));
  if (!t) {
    M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
    EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: EXIT\n");
    return nullptr;
  }
  memset(t, 0, sizeof *t);
  TBLINDX_CopyName(t->szName, pszName);
  t->iColumns = iColumns;
  char poolName[TBLINDX_NAME_SIZE + 32];
  snprintf(poolName, sizeof poolName, TBLINDX_NODES_POOL_NAME_FORMAT, t->szName);
  // Each table has its own node pool because the chunk size depends on its number of columns.
  if (!MEM_S_CreateMEMPool(&t->sNodesMemoryPool, static_cast<DWORD>(TBLINDX_NodeSize(iColumns)), 0, 1, poolName)) {
    MEM_S_FreeChunk(&TBLINDX_sTablesIndexesObjectsMemoryPool, t);
    M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
    PrintToTrace("TBLINDX_S_Create: Can't create psTableIndex->sNodesMemoryPool. \n");
    EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: Can't create psTableIndex->sNodesMemoryPool. \n");
    EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: EXIT\n");
    return nullptr;
  }
  t->pIndexesHeades = static_cast<TBLINDX_COLUMN_def*>(calloc(static_cast<size_t>(iColumns), sizeof(TBLINDX_COLUMN_def)));
  if (!t->pIndexesHeades) {
    // The node pool stays in the list of pools; so does the record holding it.
    M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
    PrintToTrace("TBLINDX_S_Create: Can't create psTableIndex->pIndexesHeades. \n");
    EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: Can't create psTableIndex->pIndexesHeades. \n");
    EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: EXIT\n");
    return nullptr;
  }
  va_list ap;
  va_start(ap, iColumns);
  for (INT j = 0; j < iColumns; ++j) {
    // An empty list is a head that points at itself; insertions and walks rely on that, so zeroed
    // memory would not do.
    InitializeHeadList(&t->pIndexesHeades[j].sHead);
    TBLINDX_CopyName(t->pIndexesHeades[j].szName, va_arg(ap, const char*));
  }
  va_end(ap);
  InsertTailList(&TBLINDX_sTablesList, &t->sLink);
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  EVENT_LOG_PrintConfFiles("TBLINDX_S_Create: EXIT\n");
  return t;
}

// Links column j's entry of the row at its sorted place: after the last
// entry whose value is less than or equal to the row's (unsigned).
static void TBLINDX_InsertSorted(TBLINDX_TABLE_def* t, TBLINDX_NODE_def* node, INT j) {
  // Relies on the list being sorted already, since it stops at the first greater value. Into 5, 9,
  // 9, 12 a new 9 goes after the second 9; into the unsorted 20, 5 a 10 would go to the front.
  LIST_ENTRY* head = &t->pIndexesHeades[j].sHead;
  TBLINDX_NODE_INDEX_def* idx = TBLINDX_IndexOf(node, j);
  // Stays at the head when the list is empty or its first value is greater, which puts the row
  // first.
  LIST_ENTRY* after = head;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    if (CONTAINING_RECORD(e, TBLINDX_NODE_INDEX_def, sLink)->dwValue > idx->dwValue) break;
    after = e;
  }
  InsertAfterEntry(after, &idx->sLink);
}

// Under the lock.
static void TBLINDX_RemoveNode(TBLINDX_TABLE_def* t, TBLINDX_NODE_def* node) {
  // The links lie inside the row's chunk, so every column must let go of the row before the chunk
  // is freed. The row's data is not touched.
  for (INT j = 0; j < t->iColumns; ++j) RemoveEntryList(&TBLINDX_IndexOf(node, j)->sLink);
  MEM_S_FreeChunk(&t->sNodesMemoryPool, node);
  --t->iRows;
}

static TBLINDX_NODE_def* TBLINDX_NewNode(TBLINDX_TABLE_def* t) {
  TBLINDX_NODE_def* node = static_cast<TBLINDX_NODE_def*>(MEM_S_GetChunk(&t->sNodesMemoryPool));
  // Clears the header and all column entries. The row is on no list and not counted yet; both are
  // left to the caller.
  if (node) memset(node, 0, TBLINDX_NodeSize(t->iColumns));
  return node;
}

// Adds without looking for duplicates or keeping order: after values 3 and then 7 a list reads 7,
// 3. A caller that wants order runs TBLINDX_S_SortIndexes afterwards.
int TBLINDX_S_AddNode(TBLINDX_TABLE_def* psTable, void* pData, ...) {
  if (!psTable) return 0;
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  TBLINDX_NODE_def* node = TBLINDX_NewNode(psTable);
  if (!node) {
    M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
    PrintToTrace("TBLINDX_S_AddNode: Can't create psNode. \n");
    return 0;
  }
  node->pData = pData;
  va_list ap;
  va_start(ap, pData);
  for (INT j = 0; j < psTable->iColumns; ++j) {
    TBLINDX_NODE_INDEX_def* idx = TBLINDX_IndexOf(node, j);
    // One DWORD is read for each column, so a call with fewer arguments than the table has columns
    // is undefined behaviour.
    idx->dwValue = va_arg(ap, DWORD);
    InsertHeadList(&psTable->pIndexesHeades[j].sHead, &idx->sLink);
  }
  va_end(ap);
  ++psTable->iRows;
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 1;
}

// Replaces the first row the callback matches, or adds a row when none matches or pfnMatch is
// null. The callback gets the stored data first and the new data second, and runs with the lock
// held.
int TBLINDX_S_UpdateNode(TBLINDX_TABLE_def* psTable, TBLINDX_MATCH_FUNCTION pfnMatch, void* pData, ...) {
  if (!psTable) return 0;
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  TBLINDX_NODE_def* node = nullptr;
  if (pfnMatch) {
    // Every row is on every column's list, so column 0 is enough to visit them all.
    LIST_ENTRY* head = &psTable->pIndexesHeades[0].sHead;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
      TBLINDX_NODE_def* n = TBLINDX_NodeOf(e, 0);
      if (pfnMatch(n->pData, pData)) {
        node = n;
        break;
      }
    }
  }
  if (node) {
    // The row leaves all lists before its values change, because each new value may belong
    // elsewhere. Its chunk is reused and the row count stays the same.
    for (INT j = 0; j < psTable->iColumns; ++j) RemoveEntryList(&TBLINDX_IndexOf(node, j)->sLink);
  } else {
    node = TBLINDX_NewNode(psTable);
    if (!node) {
      M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
      PrintToTrace("TBLINDX_S_UpdateNode: Can't create psNode. \n");
      return 0;
    }
    ++psTable->iRows;
  }
  // The old pointer is overwritten without a release call, so the caller must deal with replaced
  // data itself.
  node->pData = pData;
  va_list ap;
  va_start(ap, pData);
  for (INT j = 0; j < psTable->iColumns; ++j) {
    TBLINDX_IndexOf(node, j)->dwValue = va_arg(ap, DWORD);
    TBLINDX_InsertSorted(psTable, node, j);
  }
  va_end(ap);
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 1;
}

int TBLINDX_S_RemoveNodeByIndex(TBLINDX_TABLE_def* psTable, DWORD dwValue, INT iColumn,
                                TBLINDX_RELEASE_FUNCTION pfnRelease) {
  if (!psTable || !TBLINDX_ValidColumn(psTable, iColumn)) return 0;
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  // Rows are visited in column 0's order, whichever column is compared. Only the first match goes;
  // further rows with the same value need further calls.
  LIST_ENTRY* head = &psTable->pIndexesHeades[0].sHead;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    TBLINDX_NODE_def* n = TBLINDX_NodeOf(e, 0);
    if (TBLINDX_IndexOf(n, iColumn)->dwValue == dwValue) {
      // Runs while the row is still linked and the lock held, since the pointer has to be read
      // before the chunk is freed.
      if (pfnRelease) pfnRelease(n->pData);
      TBLINDX_RemoveNode(psTable, n);
      M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
      return 1;
    }
  }
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 0;
}

int TBLINDX_S_RemoveNodeByData(TBLINDX_TABLE_def* psTable, void* pData) {
  if (!psTable) return 0;
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  LIST_ENTRY* head = &psTable->pIndexesHeades[0].sHead;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    TBLINDX_NODE_def* n = TBLINDX_NodeOf(e, 0);
    // Compares the pointers themselves, not what they point at. There is no release callback here,
    // so the data remains the caller's.
    if (n->pData == pData) {
      TBLINDX_RemoveNode(psTable, n);
      M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
      return 1;
    }
  }
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 0;
}

int TBLINDX_S_RemoveAllNodes(TBLINDX_TABLE_def* psTable) {
  if (!psTable) return 0;
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  // The loop takes the first row afresh each time, as the one just removed can no longer lead to
  // the next. Data pointers are not released, and the empty table stays usable.
  LIST_ENTRY* head = &psTable->pIndexesHeades[0].sHead;
  while (!IsListEmpty(head)) TBLINDX_RemoveNode(psTable, TBLINDX_NodeOf(head->Flink, 0));
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 1;
}

// Sort order of two rows in one column: their values compared unsigned, the
// same order the sorted insertion keeps, so that values 2^31 or more apart
// (volume signatures) still sort ascending.
static inline int TBLINDX_Compare(TBLINDX_NODE_def* a, TBLINDX_NODE_def* b, INT column) {
  DWORD x = TBLINDX_IndexOf(a, column)->dwValue, y = TBLINDX_IndexOf(b, column)->dwValue;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Quicksort of rows by one column: the middle element is the pivot, the
// smaller side is sorted first and the larger waits on an explicit stack;
// partitions of kSortCutoff rows or fewer get a selection sort that moves
// the greatest element to the end. Every index stays in bounds even when
// the comparison is not transitive.
static void TBLINDX_QuickSort(TBLINDX_NODE_def** v, size_t n, INT column) {
  // Also keeps n - 1 from wrapping round when there are no rows.
  if (n < 2) return;
  struct Range {
    size_t lo, hi;  // inclusive
  };
  // The side put off is the larger one, so the side worked on next has at most half the rows.
  // Pending ranges therefore number no more than the base-2 logarithm of n, which 64 entries
  // cover.
  Range stack[64];
  int depth = 0;
  size_t lo = 0, hi = n - 1;
  for (;;) {
    size_t size = hi - lo + 1;
    if (size <= kSortCutoff) {
      // Each pass puts the greatest remaining row at end: 4, 9, 2 becomes 4, 2, 9 and then 2, 4,
      // 9.
      for (size_t end = hi; end > lo; --end) {
        size_t max = lo;
        for (size_t i = lo + 1; i <= end; ++i)
          if (TBLINDX_Compare(v[i], v[max], column) > 0) max = i;
        std::swap(v[max], v[end]);
      }
    } else {
      // A copy of the row pointer, so the swaps below may move the row in the array without
      // changing what is compared against.
      TBLINDX_NODE_def* pivot = v[lo + size / 2];
      size_t i = lo, j = hi;
      // Both scans stop at values equal to the pivot. Equal rows are swapped needlessly, but a
      // column full of one value then splits near the middle instead of one row at a time.
      for (;;) {
        while (i < hi && TBLINDX_Compare(v[i], pivot, column) < 0) ++i;
        while (j > lo && TBLINDX_Compare(v[j], pivot, column) > 0) --j;
        if (i >= j) break;
        std::swap(v[i], v[j]);
        // Moving both indexes past the swapped pair ensures progress even when both values equal
        // the pivot.
        ++i;
        --j;
      }
      // [lo, j] and [j + 1, hi], both shorter than the partition.
      if (j >= hi) j = hi - 1;
      // With lo 0, hi 9 and j 2, left is rows 0 to 2 and right rows 3 to 9: right goes on the
      // stack and left is sorted next. Ranges of a single row are dropped, being in order already.
      Range left{lo, j}, right{j + 1, hi};
      Range small = (left.hi - left.lo) <= (right.hi - right.lo) ? left : right;
      Range large = (left.hi - left.lo) <= (right.hi - right.lo) ? right : left;
      if (large.hi > large.lo) stack[depth++] = large;
      if (small.hi > small.lo) {
        lo = small.lo;
        hi = small.hi;
        continue;
      }
    }
    if (depth == 0) return;
    --depth;
    lo = stack[depth].lo;
    hi = stack[depth].hi;
  }
}

// Rows stay where they are in memory; only an array of pointers is sorted, and the lists are
// relinked from it. Rows with equal values may change their order, as the sort is not stable.
int TBLINDX_S_SortIndexes(TBLINDX_TABLE_def* psTable) {
  if (!psTable) return 0;
  if (psTable->iRows < 2) return 1;
  EVENT_LOG_PrintConfFiles("TBLINDX_S_SortIndexes: ENTER\n");
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  const size_t rows = static_cast<size_t>(psTable->iRows);
  TBLINDX_NODE_def** v = static_cast<TBLINDX_NODE_def**>(malloc(rows * sizeof(TBLINDX_NODE_def*)));
  if (!v) {
    M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
    EVENT_LOG_PrintConfFiles("TBLINDX_S_SortIndexes: EXIT\n");
    // No list has been touched yet, so a failed allocation leaves the table in its old order.
    return 0;
  }
  size_t n = 0;
  // Collects the rows once, from column 0. The same array is then sorted again for each column, so
  // the order left by one column is the starting order of the next.
  LIST_ENTRY* head0 = &psTable->pIndexesHeades[0].sHead;
  for (LIST_ENTRY* e = head0->Flink; e != head0 && n < rows; e = e->Flink) {
    v[n++] = TBLINDX_NodeOf(e, 0);
    TBLINDX_Yield();
  }
  for (INT j = 0; j < psTable->iColumns; ++j) {
    TBLINDX_QuickSort(v, n, j);
    LIST_ENTRY* head = &psTable->pIndexesHeades[j].sHead;
    // The head is reset without unlinking the rows; each insertion below overwrites the row's old
    // links. This works only because the array holds every row of the table.
    InitializeHeadList(head);
    for (size_t i = 0; i < n; ++i) {
      InsertTailList(head, &TBLINDX_IndexOf(v[i], j)->sLink);
      TBLINDX_Yield();
    }
    TBLINDX_Yield();
  }
  free(v);
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  EVENT_LOG_PrintConfFiles("TBLINDX_S_SortIndexes (true): EXIT\n");
  return 1;
}

int TBLINDX_S_DumpTableIndexs(void) {
  // Without initialization the list head is not set up to be walked, and there is nothing to
  // print.
  if (!s_flInitialized) return 1;
  M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
  for (LIST_ENTRY* te = TBLINDX_sTablesList.Flink; te != &TBLINDX_sTablesList; te = te->Flink) {
    TBLINDX_TABLE_def* t = CONTAINING_RECORD(te, TBLINDX_TABLE_def, sLink);
    PrintToTrace("%s has %d columns\n", t->szName, static_cast<int>(t->iColumns));
    PrintToTrace("--------------------\n");
    int position = 0;
    // Rows print in column 0's present order, with positions counted from 0 for each table.
    LIST_ENTRY* head = &t->pIndexesHeades[0].sHead;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink, ++position) {
      TBLINDX_NODE_def* node = TBLINDX_NodeOf(e, 0);
      PrintToTrace("Node [%d] Data is [%llx][%lld]\n", position,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(node->pData)),
                   static_cast<long long>(reinterpret_cast<intptr_t>(node->pData)));
      PrintToTrace("Indexes : \n");
      for (INT j = 0; j < t->iColumns; ++j)
        PrintToTrace("%s: 0x%x \n", t->pIndexesHeades[j].szName, TBLINDX_IndexOf(node, j)->dwValue);
    }
  }
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 1;
}

// Takes the lock for a walk; false on a time-out (cursor cleared).
static bool TBLINDX_TakeForWalk(DWORD dwMilliseconds, void** ppCursor) {
  // A time of 0 means waiting without a limit, not trying once.
  if (dwMilliseconds == 0) {
    M_SemaphoreTake(TBLINDX_hProtectionSemaphore);
    return true;
  }
  // When this fails the lock is not held, so the caller must not call TBLINDX_S_EndGetting after a
  // time-out.
  if (M_SemaphoreTakeWithTimeout(TBLINDX_hProtectionSemaphore, dwMilliseconds)) return true;
  *ppCursor = nullptr;
  return false;
}

static int TBLINDX_GetEnd(TBLINDX_TABLE_def* t, INT column, void** ppData, DWORD* pdwValue, void** ppCursor,
                          DWORD dwMilliseconds, bool last) {
  if (!t || !ppData || !pdwValue || !ppCursor) return 0;
  if (!TBLINDX_TakeForWalk(dwMilliseconds, ppCursor)) return 0;
  if (!TBLINDX_ValidColumn(t, column)) return 0;
  LIST_ENTRY* head = &t->pIndexesHeades[column].sHead;
  if (IsListEmpty(head)) return 0;
  // In a sorted column the head's Flink is the smallest value and its Blink the greatest; in an
  // unsorted one they are just the two ends.
  TBLINDX_NODE_def* node = TBLINDX_NodeOf(last ? head->Blink : head->Flink, column);
  *ppData = node->pData;
  *pdwValue = TBLINDX_IndexOf(node, column)->dwValue;
  *ppCursor = node;
  // Returns with the lock still held, so that rows can't change or go away between steps.
  // TBLINDX_S_EndGetting has to follow.
  return 1;
}

int TBLINDX_S_GetFirst(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue, void** ppCursor,
                       DWORD dwMilliseconds) {
  return TBLINDX_GetEnd(psTable, iColumn, ppData, pdwValue, ppCursor, dwMilliseconds, false);
}

int TBLINDX_S_GetLast(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue, void** ppCursor,
                      DWORD dwMilliseconds) {
  return TBLINDX_GetEnd(psTable, iColumn, ppData, pdwValue, ppCursor, dwMilliseconds, true);
}

static int TBLINDX_Step(TBLINDX_TABLE_def* t, INT column, void** ppData, DWORD* pdwValue, void** ppCursor,
                        bool back) {
  // Takes no lock: it relies on the one kept since the walk began, and a cursor used after
  // TBLINDX_S_EndGetting may point at a freed row.
  if (!t || !ppData || !pdwValue || !ppCursor || !*ppCursor || !TBLINDX_ValidColumn(t, column)) return 0;
  LIST_ENTRY* head = &t->pIndexesHeades[column].sHead;
  // The cursor is the row, not its entry in a column, so a walk can go on from the same row in
  // another column.
  LIST_ENTRY* link = &TBLINDX_IndexOf(static_cast<TBLINDX_NODE_def*>(*ppCursor), column)->sLink;
  LIST_ENTRY* to = back ? link->Blink : link->Flink;
  // At either end the outputs and the cursor keep their values, so the caller can still turn round
  // from the last row. The lock also stays held.
  if (to == head) return 0;
  TBLINDX_NODE_def* node = TBLINDX_NodeOf(to, column);
  *ppData = node->pData;
  *pdwValue = TBLINDX_IndexOf(node, column)->dwValue;
  *ppCursor = node;
  return 1;
}

int TBLINDX_S_GetNext(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue, void** ppCursor) {
  return TBLINDX_Step(psTable, iColumn, ppData, pdwValue, ppCursor, false);
}

int TBLINDX_S_GetPrevious(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue,
                          void** ppCursor) {
  return TBLINDX_Step(psTable, iColumn, ppData, pdwValue, ppCursor, true);
}

int TBLINDX_S_EndGetting(TBLINDX_TABLE_def* psTable) {
  if (!psTable) return 0;
  // Gives back the lock kept by the start of the walk, once for each walk, including one stopped
  // before the end. The table is only tested for null, as all tables share the lock.
  M_SemaphoreGive(TBLINDX_hProtectionSemaphore);
  return 1;
}
