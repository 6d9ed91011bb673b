// Signature lists: 32-bit values (sector signatures, agent IDs) kept in the
// order they were added, in blocks of sixteen, and released all at once.
// A list is a pointer to its first block (null when empty) kept by its
// owner. All lists share one lock and one pool of blocks.
//
// Values are appended to the last block, found through a hint that the
// first block keeps (the last block and the number of blocks); a list whose
// hint does not hold is walked from its first block as before. A list only
// grows, so one longer than SIGNATURES_LIST_MAX_BLOCKS blocks means memory
// corruption: the add that finds it writes a dump and ends the process.
//
// The first block of an empty list is attached before the lock is taken:
// two threads must not add to the same empty list at the same moment.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define SIGNATURES_LIST_VALUES_PER_BLOCK 16
#define SIGNATURES_LIST_MAX_BLOCKS 10000
#define SIGNATURES_LIST_POOL_NAME "msSignatureFreeList"
#define SIGNATURES_LIST_POOL_INITIAL 100
#define SIGNATURES_LIST_POOL_GROWTH 50
// Pause between the dump and the end of the process after a corrupt list.
#define SIGNATURES_LIST_STOP_DELAY_MS 10000

// Records
// Blocks are made only by SignaturesList_S_Add.
struct SIGNATURES_LIST_BLOCK_def {
  SIGNATURES_LIST_BLOCK_def* pNext;  // null in the last block
  BYTE bCount;                       // values used in this block, 0 to 16
  DWORD adwValues[SIGNATURES_LIST_VALUES_PER_BLOCK];
  // The hint, kept in the first block of a list (0 in the others).
  DWORD dwBlocks;                    // blocks in the list
  SIGNATURES_LIST_BLOCK_def* pLast;  // last block of the list
};

// Globals
// The blocks of every list.
extern MEM_POOL_def SignaturesList_sFreeListPool;
// The one lock of all signature lists.
extern M_SEMAPHORE_HANDLE_def* hSignatureListsSemaphore;

// Operations
// Creates the pool and the lock; 1 when both exist, else 0.
int SignaturesList_S_Init(void);
// Appends a value; *ppList is set when the list was empty. 1, or 0 when no
// block could be had (the value is not added).
int SignaturesList_S_Add(DWORD dwValue, SIGNATURES_LIST_BLOCK_def** ppList);
// Gives every block back; the number of values the list held (0 for a null
// list). The caller then sets its list pointer to null.
DWORD SignaturesList_S_FreeBlock(SIGNATURES_LIST_BLOCK_def* pList);
// 1 when the value is in the list, else 0.
int SignaturesList_S_DoesExist(DWORD dwValue, SIGNATURES_LIST_BLOCK_def* pList);
// Every value to the console, block by block.
void PrintSignatures(SIGNATURES_LIST_BLOCK_def* pList);
