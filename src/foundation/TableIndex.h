// Indexed tables: a set of records (data pointers owned by the caller) with
// one 32-bit value per named column and one list per column, so that the
// records can be walked in the order of any column, forwards or backwards,
// without sorting at read time. The job manager keeps its job table this way
// and the administrative interface pages through it by any column.
//
// Order: after TBLINDX_S_SortIndexes and after each TBLINDX_S_UpdateNode
// every column list is in ascending order of its value (equal values keep
// their order of insertion); TBLINDX_S_AddNode puts a new row at the head of
// every list, which holds the order only until the next sort. The sort
// compares two values by their difference taken as a signed 32-bit number,
// so only values less than 2^31 apart compare as numbers.
//
// Locking: one lock, TBLINDX_hProtectionSemaphore, serialises every change
// of every table and every walk of any table. A walk takes it with its
// get-first or get-last and holds it until TBLINDX_S_EndGetting, which is
// called once after every get-first or get-last that did not time out,
// whatever it returned. The lock is not re-entrant: inside a walk a thread
// calls no other table operation but get-next and get-previous.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define TBLINDX_NAME_SIZE 255  // table and column names hold at most 254 bytes
#define TBLINDX_TABLES_POOL_NAME "TBLINDX_sTablesIndexesObjectsMemoryPool"
#define TBLINDX_NODES_POOL_NAME_FORMAT "%s->sNodesMemoryPool"
// The cursor value callers set before a get-first or get-last, so that a
// time-out (cursor 0) can be told from an empty column.
#define TBLINDX_CURSOR_NOT_SET ((void*)(uintptr_t)0xABCD)

// Records
// One column: the head of its list and its name.
struct TBLINDX_COLUMN_def {
  LIST_ENTRY sHead;
  char szName[TBLINDX_NAME_SIZE];
};

// A row's place in one column: its link in that column's list and its value.
struct TBLINDX_NODE_INDEX_def {
  LIST_ENTRY sLink;
  DWORD dwValue;
};

// A row: the data pointer, followed by one TBLINDX_NODE_INDEX_def per column
// in column order (a chunk of the table's node pool).
struct TBLINDX_NODE_def {
  void* pData;
};

struct TBLINDX_TABLE_def {
  char szName[TBLINDX_NAME_SIZE];
  LIST_ENTRY sLink;  // in the list of all tables
  INT iColumns;
  MEM_POOL_def sNodesMemoryPool;
  TBLINDX_COLUMN_def* pIndexesHeades;  // one per column
  INT iRows;
};

// Non-zero when stored stands for the same item as data.
typedef int (*TBLINDX_MATCH_FUNCTION)(void* pStoredData, void* pData);
typedef void (*TBLINDX_RELEASE_FUNCTION)(void* pData);

// Globals
extern MEM_POOL_def TBLINDX_sTablesIndexesObjectsMemoryPool;
// Guards TBLINDX_sTablesList and every table's index nodes (one lock for all tables).
extern M_SEMAPHORE_HANDLE_def* TBLINDX_hProtectionSemaphore;
extern LIST_ENTRY TBLINDX_sTablesList;

// Operations
// Creates the pool, the lock (free) and the list; 1/0. A second call finds
// them in place and returns 1.
int TBLINDX_S_Init(void);
// A table of iColumns columns named by the const char* arguments that
// follow, or null (name null or of 255 bytes or more, no column).
TBLINDX_TABLE_def* TBLINDX_S_Create(const char* pszName, INT iColumns, ...);
// A new row with one DWORD value per column, at the head of every list; 1/0.
int TBLINDX_S_AddNode(TBLINDX_TABLE_def* psTable, void* pData, ...);
// The first row (in column 0's order) for which match(stored, data) is
// non-zero takes data and the values, else a new row is made; the row is
// put at its sorted place in every list. 1/0.
int TBLINDX_S_UpdateNode(TBLINDX_TABLE_def* psTable, TBLINDX_MATCH_FUNCTION pfnMatch, void* pData, ...);
// Removes the first row (in column 0's order) whose value in the column
// equals the value, calling release(data) first when given; 1 when removed.
int TBLINDX_S_RemoveNodeByIndex(TBLINDX_TABLE_def* psTable, DWORD dwValue, INT iColumn,
                                TBLINDX_RELEASE_FUNCTION pfnRelease);
// Removes the row holding this data pointer; 1/0.
int TBLINDX_S_RemoveNodeByData(TBLINDX_TABLE_def* psTable, void* pData);
// Removes every row; the data is not released. 1 (0 for null).
int TBLINDX_S_RemoveAllNodes(TBLINDX_TABLE_def* psTable);
// Sorts every column list; 1, or 0 when no work memory can be had.
int TBLINDX_S_SortIndexes(TBLINDX_TABLE_def* psTable);
// Every table with every row to the trace, under the lock; 1.
int TBLINDX_S_DumpTableIndexs(void);

// Walks. The cursor is a row the caller keeps between calls. Get-first and
// get-last take the lock (for ever with 0 ms, else at most that long); on a
// time-out the cursor becomes 0, the result is 0 and the lock is not held;
// otherwise the lock is held on return, also when the column is empty or
// unknown (result 0). A null table or output returns 0 without the lock.
int TBLINDX_S_GetFirst(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue, void** ppCursor,
                       DWORD dwMilliseconds);
int TBLINDX_S_GetLast(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue, void** ppCursor,
                      DWORD dwMilliseconds);
// One row on (back) in the column's order; 0 at the end (start). No lock.
int TBLINDX_S_GetNext(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue, void** ppCursor);
int TBLINDX_S_GetPrevious(TBLINDX_TABLE_def* psTable, INT iColumn, void** ppData, DWORD* pdwValue,
                          void** ppCursor);
// Gives the lock; 1 (0 for a null table, the lock untouched).
int TBLINDX_S_EndGetting(TBLINDX_TABLE_def* psTable);
