// The changes forest of an incremental catalog: the descriptors the reader
// re-read from the sectors a snapshot changed, each a pending root (a
// directory possibly with the children it read). Organising the forest joins
// roots that lie inside one another's subtrees and hands the remaining roots
// out, each with the catalog object ID of its inode (-1 when unknown).
//
// A forest belongs to the one catalog job that made it; it takes no lock.
#pragma once

#include "foundation/MemPool.h"
#include "foundation/SkipList.h"
#include "platform/WinTypes.h"

struct CatalogInfo;
struct FS_FILE_INFO_ENTRY_def;

// Constants
// The descriptor count a forest may reach.
#define ISORG_MAX_FD_COUNT 0x7FFFF
// The index of pending roots lives in memory only; with levels 0 to 10 a
// look-up stays logarithmic up to the largest forest.
#define ISORG_INDEX_MAX_LEVEL 10
#define ISORG_FOREST_POOL_NAME "ISORG_ForestMemoryPool"
#define ISORG_ENTRY_POOL_NAME "ISORG_ForestFdMemoryPool"

// Records
// One root of the forest.
struct ISORG_FOREST_ENTRY_def {
  ISORG_FOREST_ENTRY_def* psNext;
  FS_FILE_INFO_ENTRY_def* psFile;
  // The previous pending root (null at the head): a root joined into another
  // subtree leaves the pending list in constant time.
  ISORG_FOREST_ENTRY_def* psPrev;
  // A file with several links: a node of its inode under another name or
  // another parent is one of its other links and stays where it is.
  DWORD flSeveralLinks;
};

struct ISORG_FOREST_def {
  ISORG_FOREST_ENTRY_def* psPendingHead;  // roots as inserted
  ISORG_FOREST_ENTRY_def* psPendingTail;
  ISORG_FOREST_ENTRY_def* psOrganisedHead;  // roots ready to merge
  ISORG_FOREST_ENTRY_def* psOrganisedTail;
  DWORD dwPendingCount;
  DWORD dwOrganisedCount;
  DWORD dwCount;             // descriptors in the forest
  SKIP_LIST_def* psIndex;    // pending roots by inode
};

// Globals
extern MEM_POOL_def ISORG_sForestPool;
extern MEM_POOL_def ISORG_sEntryPool;

// Operations
// Creates the two pools; 1/0. A second call returns 1.
int ISORG_S_Init(void);
// An empty forest, or null.
ISORG_FOREST_def* ISORG_S_CreateForest(void);
// Adds a re-read descriptor as a pending root; 0 when its inode is already a
// pending root or memory is short (the descriptor stays the caller's).
int ISORG_S_InsertFD(ISORG_FOREST_def* psForest, FS_FILE_INFO_ENTRY_def* psFile);
// The same for a file with several links, standing for the link of its name
// and parent (qwParentRefIndex).
int ISORG_S_InsertLinkedFD(ISORG_FOREST_def* psForest, FS_FILE_INFO_ENTRY_def* psFile);
// 1 when the forest counts more than 0x7FFFF descriptors.
int ISORG_S_ReachedMaxFDCount(const ISORG_FOREST_def* psForest);
// 1 when every node of a pending subtree that names a pending root's inode
// agrees with that root in kind and name, or is another link of a root with
// several links.
int ISORG_S_ConssistencyCheck(ISORG_FOREST_def* psForest);
// Joins the subtrees and moves the remaining roots, with their object IDs,
// to the organised list; 1/0.
int ISORG_S_Orgenize(ISORG_FOREST_def* psForest, CatalogInfo* psCatalog);
// The next organised root (the caller owns it), or null.
FS_FILE_INFO_ENTRY_def* ISORG_S_GetNextInForest(ISORG_FOREST_def* psForest);
// Frees both lists with their descriptors, the index and the forest; 1.
int ISORG_S_FreeForest(ISORG_FOREST_def* psForest);
