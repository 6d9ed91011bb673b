// Hash tables: named tables that map a 32-bit key (a handle, the CRC of a
// name, a volume index, a job ID) to a data pointer owned by the caller.
// Chains are singly linked, keys in a chain keep their insertion order, and
// new nodes go to the end of their chain (chain = key mod buckets).
//
// Options fixed at creation:
//  - locked: every operation takes the table's own lock; without it the
//    owner guards the table;
//  - move forward: a found node trades places with its predecessor, so the
//    keys looked up most drift to the front of their chains;
//  - duplicates: one key may hold several data items, told apart by the
//    compare callback (move forward is then off).
//
// Tables and nodes come from two shared pools; tables live as long as the
// process. Look-up and removal test for an empty chain before taking the
// lock: an insert into an empty chain at that very moment may be missed.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define HASH_TABLE_NAME_SIZE 255
#define HASH_TABLES_POOL_NAME "msFreeHashTables"
#define HASH_TABLES_POOL_INITIAL 10
#define HASH_TABLES_POOL_GROWTH 5
#define HASH_NODES_POOL_NAME "msFreeHashNodes"
#define HASH_NODES_POOL_INITIAL 1000
#define HASH_NODES_POOL_GROWTH 500
// The shortest chain is reported as at most this many nodes.
#define HASH_MIN_CHAIN_REPORT_LIMIT 200

// Records
// (new data, stored data): 1 when both are the same item; duplicates only.
typedef int (*HASH_COMPARE_CALLBACK)(void* pNewData, void* pStoredData);
// (data, argument): 1 when the node is to be removed by a clean.
typedef int (*HASH_FILTER_CALLBACK)(void* pData, void* pArgument);
// Gives a removed data item back to its owner.
typedef void (*HASH_RELEASE_CALLBACK)(void* pData);
// Called with every data item by HASH_PrintHash.
typedef void (*HASH_PRINT_CALLBACK)(void* pData);

struct HASH_NODE_def {
  DWORD dwKey;
  HASH_NODE_def* pNext;  // next node of the chain, null at the end
  void* pData;           // the caller's; may be changed through HASH_GetNodeFromHash
};

struct HASH_TABLE_def {
  LIST_ENTRY sLink;                  // in HASH_sTablesList
  DWORD dwBuckets;                   // number of chains
  M_SEMAPHORE_HANDLE_def* hLock;     // the table's own lock, or null
  char szName[HASH_TABLE_NAME_SIZE];
  HASH_NODE_def** ppChains;          // one head per bucket, null for an empty chain
  INT iMoveForward;                  // 1: a found node trades places with its predecessor
  INT iLocked;                       // 1: every operation takes hLock
  INT iDuplicates;                   // 1: a key may hold several items
  HASH_COMPARE_CALLBACK pfnCompare;  // duplicates only
  DWORD dwLongestSearch;             // greatest position at which HASH_GetDataFromHash found a key
  DWORD dwNodes;                     // number of nodes
};

// Globals
extern MEM_POOL_def HASH_sFreeHashTablesPool;
extern MEM_POOL_def HASH_sFreeHashNodesPool;
// Every table, in creation order.
extern LIST_ENTRY HASH_sTablesList;

// Operations
// Creates the two pools and the table list (memory pools must be up); 1/0.
// A second call finds everything in place and returns 1.
int HASH_InitializeHashModule(void);
// A new table appended to the table list, or null (no record, no chain
// array, no lock, or 0 buckets).
HASH_TABLE_def* HASH_CreateNewHash(DWORD dwBuckets, const char* pszName, int iMoveForward, int iLocked,
                                   int iDuplicates, HASH_COMPARE_CALLBACK pfnCompare);
// pData on success, also when this very pointer is already stored under the
// key; 0 when the key is taken by other data or no node can be had.
void* HASH_InsertGenericNodeIntoHash(DWORD dwKey, void* pData, HASH_TABLE_def* pTable);
// The data of the first node with the key, or null.
void* HASH_GetDataFromHash(DWORD dwKey, HASH_TABLE_def* pTable);
// The first node with the key, or null; moves forward like the data
// look-up but leaves the longest search alone.
HASH_NODE_def* HASH_GetNodeFromHash(DWORD dwKey, HASH_TABLE_def* pTable);
// Remove the first node with the key (with this very data) and return its
// data, or null. iTakeLock 0 is for callers that already hold the lock.
void* HASH_RemoveNodeFromHash(DWORD dwKey, HASH_TABLE_def* pTable, int iTakeLock);
void* HASH_RemoveSpecificDataFromHash(DWORD dwKey, void* pData, HASH_TABLE_def* pTable, int iTakeLock);
// Empties the table, calling pfnRelease (when given) on each removed item.
// A table with duplicates needs pfnFilter and removes only the nodes for
// which pfnFilter(data, pArgument) returns 1. 1, or 0 when the filter is
// missing (nothing removed).
int HASH_CleanHashTable(HASH_TABLE_def* pTable, void* pArgument, HASH_FILTER_CALLBACK pfnFilter,
                        HASH_RELEASE_CALLBACK pfnRelease);
// Data of the node at 1-based position dwPosition in chain dwChainIndex, or 0.
void* HASH_GetSpecificDataFromHashEntry(DWORD dwPosition, DWORD dwChainIndex, HASH_TABLE_def* pTable);
// Longest and shortest chain length (the shortest at most 200); 1/0.
int HASH_GetMaxAndMinValues(HASH_TABLE_def* pTable, DWORD* pdwMax, DWORD* pdwMin);
// The table of this exact name, or null.
HASH_TABLE_def* HASH_GetHashTableByName(const char* pszName);
// pfnPrint(data) for every non-null item, chain by chain, in chain order.
void HASH_PrintHash(HASH_TABLE_def* pTable, HASH_PRINT_CALLBACK pfnPrint);

// File-node index of the file-system readers: file nodes are always found by
// walking the in-memory file tree, so every operation here is empty.
void InitializeHashTable(void);
void UnixInitializeHashTable(void);
void UnixClearHashTable(void);
int AddHashNode(void* pFileNode);
int UnixAddHashNode(void* pFileNode);
void* FindHashNodeByName(const char* pszName);
void* FindHashNodeByCrc(DWORD dwCrc);
void* UnixFindHashNodeByCrcAndVolume(DWORD dwCrc, DWORD dwVolume);
void RemoveHashNodeByCRC(DWORD dwCrc);
void UnixRemoveHashNodeByCRCAndVolume(DWORD dwCrc, DWORD dwVolume);
