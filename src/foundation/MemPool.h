// Memory pools: every fixed-size record of the server comes from a named pool
// of equal chunks. A pool takes memory from the system many chunks at a time,
// hands chunks out from a free list, grows by a fixed count when it runs dry
// and never gives memory back, except in block mode, where an allocation goes
// back to the system as soon as all its chunks are free again.
//
// Every pool has a lock of its own; the pool of block descriptors has
// MEM_POOL_hFreeBlocksProtectionSemaphore, always taken after a pool's lock.
// A chunk given back to a pool without block mode does not take the lock: it
// goes onto the pool's returned stack, whose top a take pops under the lock
// before it turns to the free list (so the chunk given back last is handed
// out first).
// MEM_POOL_hListsProtectionSemaphore guards the list of pools. A pool that
// cannot grow ends the server through MEM_TerminateApplication.
//
// A chunk given back while it is free already (on the free list or the
// returned stack) is reported in the trace and not put back twice. Under
// AddressSanitizer the caller's part of a free chunk is poisoned, so that a
// use of a chunk after it was given back is reported.
//
// Chunk layout (words are pointer-sized):
//  - a free chunk links the free list through word 1 (next) and word 2
//    (previous, null at the head), and carries a free mark (its address
//    mixed with a constant) in word 0, or word 3 in block mode;
//  - in block mode word 0 of every chunk points at the descriptor of its
//    allocation and the caller gets the address one word further;
//  - chains handed out by MEM_S_GetChunkList run through word 0.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

// Constants
#define MEM_POOL_NAME_SIZE 108
#define MEM_POOL_WORD_SIZE sizeof(void*)
// Smallest data size: room for word 0 and the two free-list links.
#define MEM_POOL_MIN_DATA_SIZE (3 * MEM_POOL_WORD_SIZE)
// Bytes in front of the caller's address in block mode.
#define MEM_POOL_BLOCK_HEADER_SIZE MEM_POOL_WORD_SIZE
// Largest data size a pool accepts.
#define MEM_POOL_MAX_DATA_SIZE 0x7FFFF000u
// Emergency reserve freed when the server runs out of memory.
#define MEM_POOL_OUT_OF_MEMORY_RESERVE 1000000
#define MEM_POOL_FREE_BLOCKS_POOL_NAME "BlocksToFreePool"
#define MEM_POOL_FREE_BLOCKS_INITIAL 100
#define MEM_POOL_FREE_BLOCKS_GROWTH 100

// Records
struct MEM_POOL_def {
  LIST_ENTRY sLink;        // entry in MEM_POOL_sBaseMemPoolList
  DWORD dwChunkSize;       // max(data size, minimum) + block header, rounded up to 8
  DWORD dwDataSize;        // the size the creator asked for
  DWORD dwGrowth;          // chunks added when empty; 0: never grows
  INT iInUse;              // chunks handed out
  BYTE* pFreeHead;         // first free chunk, null when none
  // Chunks given back to a pool without block mode: a stack pushed without
  // the lock and popped under it, so that the threads that give chunks back
  // never wait for those that take them.
  BYTE* pReturnedHead;
  INT iFree;               // chunks on the free list and the returned stack
  // The pool's own lock: guards the free list, the pops of the returned stack
  // and the block descriptors (the counts change by atomic additions).
  M_SEMAPHORE_HANDLE_def* hLock;
  char szName[MEM_POOL_NAME_SIZE];
  DWORD dwPoolID;          // from 1 upwards, in creation order
  INT iBlockMode;          // 1: block mode
  LIST_ENTRY sBlocks;      // block descriptors (block mode only)
  INT iMapped;             // 1: chunks live in anonymous mappings, not on the heap (set by its creator)
};

// One system allocation of a block-mode pool; a chunk of MEM_POOL_sFreeBlocksPool.
struct MEM_POOL_BLOCK_def {
  LIST_ENTRY sLink;   // in the owning pool's sBlocks
  BYTE* pStart;       // start of the allocation
  DWORD dwInUse;      // chunks of this allocation handed out
  DWORD dwChunks;     // chunks in the allocation
  BYTE* pAnchor;      // last chunk of this allocation's run of the free list, or null
};

// Globals
extern LIST_ENTRY MEM_POOL_sBaseMemPoolList;
extern MEM_POOL_def MEM_POOL_sFreeBlocksPool;
// Guards MEM_POOL_sBaseMemPoolList.
extern M_SEMAPHORE_HANDLE_def* MEM_POOL_hListsProtectionSemaphore;
// The hLock of MEM_POOL_sFreeBlocksPool alone.
extern M_SEMAPHORE_HANDLE_def* MEM_POOL_hFreeBlocksProtectionSemaphore;
extern BYTE* MEM_POOL_pbBufferReservedForOutOfMemory;

// Operations
// Creates the locks, the descriptor pool and the reserve; 1/0. A second call
// finds everything in place and returns 1.
int MEM_S_Init(void);
int MEM_S_CreateMEMPool(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                        const char* pszName);
int MEM_S_CreateMEMPoolEx(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                          const char* pszName, int iBlockMode);
// The same with every allocation of the pool made as an anonymous mapping,
// page-aligned and given back to the system when the pool is freed (the data
// mover's storage blocks).
int MEM_S_CreateMappedMEMPool(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                              const char* pszName);
// A chunk (not cleared) or null.
void* MEM_S_GetChunk(MEM_POOL_def* pool);
// The chunk must come from this pool; returns 1, or 0 for a chunk that is
// free already (reported in the trace, the pool left as it was).
int MEM_S_FreeChunk(MEM_POOL_def* pool, void* chunk);
// A chain of n chunks (through word 0, the last one taken first) or null;
// pools without block mode only.
void* MEM_S_GetChunkList(MEM_POOL_def* pool, DWORD n);
// Gives back the chain from first through last; returns 1, or 0 when a chunk
// of it is free already (reported; the chain from it on is not taken back).
int MEM_S_FreeChunkList(MEM_POOL_def* pool, void* first, void* last);
// Memory status and the table of every pool, to the trace; returns 1.
int MEM_S_ShowTable(void);
// Every pool's counters, to the console.
void MEM_S_ShowAll(void);
// Out-of-memory end of the server: frees the reserve, logs, raises the reset
// flag and ends the process through the crash path. Runs once; a second call
// returns at once.
void MEM_TerminateApplication(void);
