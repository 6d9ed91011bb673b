// Skip lists: ordered maps from a 64-bit key (a low and a high 32-bit word) to
// a data pointer, built as probabilistic skip lists, with insertion, deletion,
// exact look-up and a range look-up in which a callback decides whether a
// node's range (a run of clusters, say) holds the key. A list can be written
// to an open handle-manager file and read back later: the dump replaces every
// link by the number of the node it points at, so the file does not depend on
// memory addresses.
//
// A list has no lock; its owner guards it. The pools are guarded by the pools'
// lock. Node levels are drawn from the run-time library's rand(), which the
// list never seeds.
//
// Dump format (little-endian 32-bit words, at the file's current position):
//   header, 100 bytes: the 25 words of SKIP_LIST_def in order; the 15 head
//     links as the numbers of the nodes they point at (0: the end marker);
//     the four callback words as 0 (they mean nothing in a file);
//   then each node in ascending key order: key low, key high, a data word (0),
//     the node number, and maximum level + 1 links as node numbers (0: end;
//     once a link is 0 every higher one is 0), that is maximum level * 4 + 20
//     bytes; then, when the data size is not 0, data-size bytes of the node's
//     data.
#pragma once

#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define SKIP_LIST_MAX_LEVEL 13           // highest maximum level of a list
#define SKIP_LIST_HEAD_LINKS 15          // head links, levels 0 to 14
#define SKIP_LIST_SIZE_CLASSES 5         // node pools, by (maximum level + 1) / 3
#define SKIP_LIST_HEADER_WORDS 25
#define SKIP_LIST_DUMP_HEADER_SIZE 100   // bytes of the header in a dump
#define SKIP_LIST_DUMP_NODE_FIXED 20     // bytes of a dumped node besides its links above level 0
#define SKIP_LIST_LEVEL_DRAW_LIMIT 0x3FFF
// A loaded dump whose data size is above this is refused.
#define SKIP_LIST_MAX_DATA_SIZE 0x100000u
#define SKIP_LIST_POOL_NAME "SKIP_LIST_ListMemPool"
#define SKIP_LIST_HEADER_POOL_INITIAL 5
#define SKIP_LIST_HEADER_POOL_GROWTH 1
#define SKIP_LIST_NODE_POOL_INITIAL 0
#define SKIP_LIST_NODE_POOL_GROWTH 100

// Results of the operations.
#define SKIP_LIST_OK 0
#define SKIP_LIST_ALREADY_EXISTS 1
#define SKIP_LIST_NOT_FOUND 2
#define SKIP_LIST_NO_MEMORY 3

// Answers of the compare callbacks: the node's key (or range) lies below,
// equals (holds) or lies above the key.
#define SKIP_LIST_BELOW 0
#define SKIP_LIST_EQUAL 1
#define SKIP_LIST_ABOVE 2

// Records
typedef int (*SKIP_LIST_COMPARE_FUNC)(DWORD dwNodeKeyLow, DWORD dwNodeKeyHigh, DWORD dwKeyLow, DWORD dwKeyHigh);
typedef int (*SKIP_LIST_RANGE_COMPARE_FUNC)(DWORD dwNodeKeyLow, DWORD dwNodeKeyHigh, void* pNodeData,
                                            DWORD dwKeyLow, DWORD dwKeyHigh, void* pContext);
typedef void (*SKIP_LIST_FREE_DATA_FUNC)(void* pData);
// Builds a node's data from its dumped bytes: 1 with *ppData set, else 0.
typedef int (*SKIP_LIST_LOAD_DATA_FUNC)(const void* pBytes, void** ppData);

// A node: a chunk of the pool of its list's size class, with one forward link
// per level 0 to the list's maximum level; links above the node's own level
// point at the end marker.
struct SKIP_LIST_NODE_def {
  DWORD dwKeyLow;
  DWORD dwKeyHigh;
  void* pData;
  DWORD dwNodeNumber;
  SKIP_LIST_NODE_def* apForward[];
};

// The list header, a chunk of "SKIP_LIST_ListMemPool". The end marker of
// every level is the head-link array itself (SKIP_LIST_EndMarker).
struct SKIP_LIST_def {
  DWORD dwMaxLevel;                                    // 0: at most 13
  DWORD dwCurrentLevel;                                // 1: highest level in use, 0 when empty
  SKIP_LIST_NODE_def* apHead[SKIP_LIST_HEAD_LINKS];    // 2-16: first node of each level
  DWORD dwNodeCount;                                   // 17
  DWORD dwNextNodeNumber;                              // 18: from 1, taken by each new node
  DWORD dwSizeClass;                                   // 19: (maximum level + 1) / 3
  SKIP_LIST_COMPARE_FUNC pfnCompare;                   // 20
  SKIP_LIST_FREE_DATA_FUNC pfnFreeData;                // 21: called with a node's data when it goes
  SKIP_LIST_LOAD_DATA_FUNC pfnLoadData;                // 22
  SKIP_LIST_RANGE_COMPARE_FUNC pfnRangeCompare;        // 23
  DWORD dwDataSize;                                    // 24: data bytes dumped per node
};

// Globals
extern MEM_POOL_def SKIP_LIST_sListMemPool;
// "SKIP_LIST_ListMemPool1" to "...5", for size classes 0 to 4.
extern MEM_POOL_def SKIP_LIST_sNodeMemPools[SKIP_LIST_SIZE_CLASSES];

// Operations
// Creates the header pool and the node pools; 1, or 0. A second call returns 1.
int SKIP_LIST_S_Init(void);
// Bytes of a node chunk of a size class (0 for a class out of range).
DWORD SKIP_LIST_S_NodeChunkSize(DWORD dwSizeClass);
// The end marker of the list's levels.
inline SKIP_LIST_NODE_def* SKIP_LIST_EndMarker(SKIP_LIST_def* psList) {
  return reinterpret_cast<SKIP_LIST_NODE_def*>(psList->apHead);
}
// Unsigned 64-bit order of (high, low): 0 below, 1 equal, 2 above.
int SKIP_LIST_S_DefaultCompareFunction(DWORD dwNodeKeyLow, DWORD dwNodeKeyHigh, DWORD dwKeyLow, DWORD dwKeyHigh);

// An empty list, or null (maximum level above 13, or no memory). A null
// compare is the default one.
SKIP_LIST_def* SKIP_LIST_S_InitList(DWORD dwMaxLevel, SKIP_LIST_COMPARE_FUNC pfnCompare,
                                    SKIP_LIST_FREE_DATA_FUNC pfnFreeData, SKIP_LIST_LOAD_DATA_FUNC pfnLoadData,
                                    SKIP_LIST_RANGE_COMPARE_FUNC pfnRangeCompare, DWORD dwDataSize);
// 0 inserted, 1 the key is present (nothing changes), 3 out of memory.
int SKIP_LIST_S_Insert(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh, void* pData);
// 0 deleted (free data called on its data when set), 2 not found.
int SKIP_LIST_S_Delete(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh);
// 0 with the data, or 2.
int SKIP_LIST_S_Find(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh, void** ppData);
// 0 with the data of the first node, in key order, whose range holds the key
// (the range compare answers 1), or 2. The search passes the nodes whose range
// lies wholly below the key (the range compare answers 0).
int SKIP_LIST_S_FindRange(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh, void* pContext, void** ppData);
// Frees every node (free data on each node's data when the data size is not
// 0) and the header; 1, or 0 for null.
int SKIP_LIST_S_FreeList(SKIP_LIST_def* psList);
// Writes the list at the handle's position; 1, or 0 at the first short write.
int SKIP_LIST_S_DumpList(SKIP_LIST_def* psList, int iFileHandle);
// Reads a dump from the handle's position (leaving it just after the dump)
// and gives the list, or null for a short, inconsistent or refused dump (all
// that was read is freed, and a line says why).
SKIP_LIST_def* SKIP_LIST_S_LoadList(SKIP_LIST_COMPARE_FUNC pfnCompare, SKIP_LIST_FREE_DATA_FUNC pfnFreeData,
                                    SKIP_LIST_LOAD_DATA_FUNC pfnLoadData, SKIP_LIST_RANGE_COMPARE_FUNC pfnRangeCompare,
                                    int iFileHandle);
