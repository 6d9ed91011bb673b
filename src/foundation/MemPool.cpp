#include "foundation/MemPool.h"
#include "foundation/ListRecords.h"
#include "foundation/RelaxedCounter.h"

#include "foundation/ServerFlags.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define MEM_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEM_POOL_ASAN 1
#endif
#endif
#ifdef MEM_POOL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

LIST_ENTRY MEM_POOL_sBaseMemPoolList;
MEM_POOL_def MEM_POOL_sFreeBlocksPool;
M_SEMAPHORE_HANDLE_def* MEM_POOL_hListsProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* MEM_POOL_hFreeBlocksProtectionSemaphore = nullptr;
BYTE* MEM_POOL_pbBufferReservedForOutOfMemory = nullptr;

static M_SEMAPHORE_HANDLE_def* hPoolIDSemaphore = nullptr;
static DWORD dwNextPoolID = 1;
static int s_flInitialized = 0;
static std::atomic<int> s_flTerminationBegun{0};

static const double kMegabyte = 1048576.0;
// How long a table waits for the list of pools before it gives up.
static constexpr DWORD kListWaitMs = 5000;
static const char kTableRuler[] =
    "*******************************************************************************";  // 79
static const char kTableSeparator[] = "|-----------------------------|---|------|------|----|-------|-------|--------|\n";

// Words of a chunk. The block word of a block-mode chunk and the chain word
// of a chunk handed out are read and written directly; the free-list links
// and the free mark live in the caller's part of a free chunk and go through
// FreeWord/SetFreeWord.
static inline BYTE*& ChainOf(BYTE* c) { return reinterpret_cast<BYTE**>(c)[0]; }
static inline MEM_POOL_BLOCK_def*& BlockOf(BYTE* c) { return reinterpret_cast<MEM_POOL_BLOCK_def**>(c)[0]; }
enum { kNextWord = 1, kPrevWord = 2 };
// The free mark: in word 0 of a free chunk, or word 3 in block mode (word 0
// is the block word there, and a block-mode chunk has at least four words).
static inline int MarkWord(const MEM_POOL_def* pool) { return pool->iBlockMode ? 3 : 0; }
// A free chunk carries its own address mixed with this value in the mark
// word; a chunk given back while it carries it is looked for on the free list.
static constexpr uintptr_t kFreeMark = 0x6D656D506F6F6C46ULL;
static inline BYTE* FreeMarkOf(BYTE* c) { return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(c) ^ kFreeMark); }

// The part of a chunk its caller owns: all of it, or all but the block word.
static inline BYTE* CallerPart(const MEM_POOL_def* pool, BYTE* c) {
  return pool->iBlockMode ? c + MEM_POOL_BLOCK_HEADER_SIZE : c;
}
static inline size_t CallerSize(const MEM_POOL_def* pool) {
  return pool->dwChunkSize - (pool->iBlockMode ? MEM_POOL_BLOCK_HEADER_SIZE : 0);
}

// Under AddressSanitizer the caller's part of a free chunk is poisoned, so
// that a read or write of a chunk after it was given back is reported; the
// pool's own words in it are reached by lifting the poison of that one word
// for the access.
#ifdef MEM_POOL_ASAN
static inline void PoisonFree(const MEM_POOL_def* pool, BYTE* c) {
  ASAN_POISON_MEMORY_REGION(CallerPart(pool, c), CallerSize(pool));
}
static inline void UnpoisonTaken(const MEM_POOL_def* pool, BYTE* c) {
  ASAN_UNPOISON_MEMORY_REGION(CallerPart(pool, c), CallerSize(pool));
}
static inline BYTE* FreeWord(BYTE* c, int i) {
  BYTE** w = reinterpret_cast<BYTE**>(c) + i;
  if (!__asan_address_is_poisoned(w)) return *w;
  ASAN_UNPOISON_MEMORY_REGION(w, sizeof *w);
  BYTE* v = *w;
  ASAN_POISON_MEMORY_REGION(w, sizeof *w);
  return v;
}
static inline void SetFreeWord(BYTE* c, int i, BYTE* v) {
  BYTE** w = reinterpret_cast<BYTE**>(c) + i;
  if (!__asan_address_is_poisoned(w)) {
    *w = v;
    return;
  }
  ASAN_UNPOISON_MEMORY_REGION(w, sizeof *w);
  *w = v;
  ASAN_POISON_MEMORY_REGION(w, sizeof *w);
}
#else
static inline void PoisonFree(const MEM_POOL_def*, BYTE*) {}
static inline void UnpoisonTaken(const MEM_POOL_def*, BYTE*) {}
static inline BYTE* FreeWord(BYTE* c, int i) { return reinterpret_cast<BYTE**>(c)[i]; }
static inline void SetFreeWord(BYTE* c, int i, BYTE* v) { reinterpret_cast<BYTE**>(c)[i] = v; }
#endif

static inline BYTE* NextOf(BYTE* c) { return FreeWord(c, kNextWord); }
static inline BYTE* PrevOf(BYTE* c) { return FreeWord(c, kPrevWord); }

// Marks a chunk given back as free (and poisons it).
static inline void MarkFree(MEM_POOL_def* pool, BYTE* c) {
  reinterpret_cast<BYTE**>(c)[MarkWord(pool)] = FreeMarkOf(c);
  PoisonFree(pool, c);
}

static inline void PushFree(MEM_POOL_def* pool, BYTE* c) {
  BYTE* head = pool->pFreeHead;
  SetFreeWord(c, kNextWord, head);
  SetFreeWord(c, kPrevWord, nullptr);
  if (head) SetFreeWord(head, kPrevWord, c);
  pool->pFreeHead = c;
  MarkFree(pool, c);
}

// Clears the free mark of a chunk just taken off a list (its poison lifted).
static inline void MarkTaken(MEM_POOL_def* pool, BYTE* c) { reinterpret_cast<BYTE**>(c)[MarkWord(pool)] = nullptr; }

static inline BYTE* PopFree(MEM_POOL_def* pool) {
  BYTE* c = pool->pFreeHead;
  UnpoisonTaken(pool, c);
  BYTE* next = NextOf(c);
  pool->pFreeHead = next;
  if (next) SetFreeWord(next, kPrevWord, nullptr);
  MarkTaken(pool, c);
  return c;
}

static inline bool CarriesFreeMark(const MEM_POOL_def* pool, BYTE* c) {
  return FreeWord(c, MarkWord(pool)) == FreeMarkOf(c);
}

// True when chunk c, about to be given back, is already free: it carries the
// free mark and the free list or the returned stack holds it. The lists are
// walked only for a chunk that carries the mark, which a chunk in use has
// only by a rare chance. Under the pool lock: the stack then only grows at
// its head meanwhile.
static bool IsAlreadyFree(MEM_POOL_def* pool, BYTE* c) {
  if (!CarriesFreeMark(pool, c)) return false;
  // A bound against a damaged list: no list holds more chunks than the pool.
  const INT all = Ld(pool->iFree) + Ld(pool->iInUse) + 1;
  INT left = all;
  for (BYTE* f = pool->pFreeHead; f && left >= 0; f = NextOf(f), --left)
    if (f == c) return true;
  left = all;
  for (BYTE* f = LdAcq(pool->pReturnedHead); f && left >= 0; f = NextOf(f), --left)
    if (f == c) return true;
  return false;
}

// Pops the top of the returned stack, the chunk given back last; null when
// the stack is empty. Under the pool lock, which makes this the stack's only
// taker: its top can then change only by pushes, so a chunk read as the top
// is still there when the exchange is tried (no ABA).
static BYTE* PopReturned(MEM_POOL_def* pool) {
  BYTE* head = LdAcq(pool->pReturnedHead);
  while (head && !__atomic_compare_exchange_n(&pool->pReturnedHead, &head, NextOf(head), true, __ATOMIC_ACQUIRE,
                                             __ATOMIC_ACQUIRE)) {
  }
  return head;
}

static inline bool HasFree(MEM_POOL_def* pool) {
  return pool->pFreeHead || Ld(pool->pReturnedHead);
}

// Takes a free chunk, of which there is one (HasFree): the chunk given back
// last comes first, the warmest in the caches. Under the pool lock.
static BYTE* TakeFree(MEM_POOL_def* pool) {
  BYTE* c = PopReturned(pool);
  if (!c) return PopFree(pool);
  UnpoisonTaken(pool, c);
  MarkTaken(pool, c);
  return c;
}

// Gives a chunk of a pool without block mode back onto the returned stack,
// without the pool lock; the chunk is marked (and poisoned) before another
// thread can meet it there.
static void PushReturned(MEM_POOL_def* pool, BYTE* c) {
  MarkFree(pool, c);
  BYTE* head = Ld(pool->pReturnedHead);
  do
    SetFreeWord(c, kNextWord, head);
  while (!__atomic_compare_exchange_n(&pool->pReturnedHead, &head, c, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
}

// The trace line of a chunk given back twice; after the pool lock is given.
static void ReportDoubleFree(const char* where, MEM_POOL_def* pool, const void* chunk) {
  EVENT_LOG_TRACE(18, MSG_Q, "%s: chunk 0x%llx of pool [%s] was already free (given back twice); not put back again\n",
                  where, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(chunk)), pool->szName);
}

// The counts change under the pool lock and, for chunks given back onto the
// returned stack, without it: atomic additions.
static inline void AddFree(MEM_POOL_def* pool, INT n) { __atomic_fetch_add(&pool->iFree, n, __ATOMIC_RELAXED); }
static inline void CountTaken(MEM_POOL_def* pool, INT n) {
  AddFree(pool, -n);
  __atomic_fetch_add(&pool->iInUse, n, __ATOMIC_RELAXED);
}

// A mapped pool lives in anonymous mappings, every other pool on the heap.
static BYTE* MEM_AllocateMemory(MEM_POOL_def* pool, size_t bytes) {
  if (pool->iMapped) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<BYTE*>(p);
  }
  void* mem = malloc(bytes);
#ifdef MEM_POOL_ASAN
  // The free list runs through poisoned chunks, where the leak checker does
  // not look for pointers: an allocation reached only through it is still
  // the pool's, which lives as long as the process.
  // (The compiler takes the call for a read of the fresh memory it names.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (mem) __lsan_ignore_object(mem);
#pragma GCC diagnostic pop
#endif
  return static_cast<BYTE*>(mem);
}

static void MEM_ReleaseMemory(MEM_POOL_def* pool, BYTE* p, size_t bytes) {
#ifdef MEM_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);  // the memory may come back from the system at the same address
#endif
  if (pool->iMapped)
    munmap(p, bytes);
  else
    free(p);
}

static int MEM_F_AddChunksToList(MEM_POOL_def* pool, DWORD n);

// A descriptor for a new block-mode allocation, taken under the free-blocks
// lock while the pools' lock is held. Unlike MEM_S_GetChunk it neither logs
// nor ends the process when it cannot grow: its caller does that once the
// pools' lock is given, so the trace never runs under a pool lock.
static MEM_POOL_BLOCK_def* MEM_TakeBlockDescriptor(void) {
  MEM_POOL_def* pool = &MEM_POOL_sFreeBlocksPool;
  M_SemaphoreTake(pool->hLock);
  if (!HasFree(pool) && (pool->dwGrowth == 0 || !MEM_F_AddChunksToList(pool, pool->dwGrowth))) {
    M_SemaphoreGive(pool->hLock);
    return nullptr;
  }
  BYTE* c = TakeFree(pool);
  CountTaken(pool, 1);
  M_SemaphoreGive(pool->hLock);
  return reinterpret_cast<MEM_POOL_BLOCK_def*>(c);
}

// Adds n chunks in one allocation; under the pool lock except at creation. 1/0.
static int MEM_F_AddChunksToList(MEM_POOL_def* pool, DWORD n) {
  if (n == 0) return 1;
  size_t bytes;
  if (__builtin_mul_overflow(static_cast<size_t>(n), static_cast<size_t>(pool->dwChunkSize), &bytes)) return 0;
  BYTE* mem = MEM_AllocateMemory(pool, bytes);
  if (!mem) return 0;
  MEM_POOL_BLOCK_def* block = nullptr;
  if (pool->iBlockMode) {
    block = MEM_TakeBlockDescriptor();
    if (!block) {
      MEM_ReleaseMemory(pool, mem, bytes);
      return 0;
    }
    InsertTailList(&pool->sBlocks, &block->sLink);
    block->pStart = mem;
    block->dwInUse = 0;
    block->dwChunks = n;
    block->pAnchor = nullptr;
  }
  // Lowest address first, so the lowest chunk ends up last of the new run.
  for (DWORD i = 0; i < n; ++i) {
    BYTE* c = mem + static_cast<size_t>(i) * pool->dwChunkSize;
    if (block) BlockOf(c) = block;
    PushFree(pool, c);
  }
  if (block) block->pAnchor = mem;
  AddFree(pool, static_cast<INT>(n));
  return 1;
}

int MEM_S_Init(void) {
  if (s_flInitialized) return 1;
  if (!MEM_POOL_sBaseMemPoolList.Flink) InitializeHeadList(&MEM_POOL_sBaseMemPoolList);
  if (!hPoolIDSemaphore && !(hPoolIDSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_Init: Can't create hPoolIDSemaphore \n");
    return 0;
  }
  if (!MEM_POOL_hListsProtectionSemaphore && !(MEM_POOL_hListsProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_Init: Can't create MEM_POOL_hListsProtectionSemaphore \n");
    return 0;
  }
  if (!MEM_POOL_hFreeBlocksProtectionSemaphore &&
      !(MEM_POOL_hFreeBlocksProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_Init: Can't create MEM_POOL_hFreeBlocksProtectionSemaphore \n");
    return 0;
  }
  if (!MEM_POOL_sFreeBlocksPool.hLock &&
      !MEM_S_CreateMEMPool(&MEM_POOL_sFreeBlocksPool, sizeof(MEM_POOL_BLOCK_def), MEM_POOL_FREE_BLOCKS_INITIAL,
                           MEM_POOL_FREE_BLOCKS_GROWTH, MEM_POOL_FREE_BLOCKS_POOL_NAME)) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_Init: Can't create MEM_POOL_sFreeBlocksPool \n");
    return 0;
  }
  if (!MEM_POOL_pbBufferReservedForOutOfMemory) {
    BYTE* reserve = static_cast<BYTE*>(malloc(MEM_POOL_OUT_OF_MEMORY_RESERVE));
    if (!reserve) {
      EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_Init: Can't allocate buffer of size %d bytes\n",
                      MEM_POOL_OUT_OF_MEMORY_RESERVE);
      return 0;
    }
    memset(reserve, 0, MEM_POOL_OUT_OF_MEMORY_RESERVE);  // make it real memory, not a promise
    MEM_POOL_pbBufferReservedForOutOfMemory = reserve;
  }
  s_flInitialized = 1;
  return 1;
}

int MEM_S_CreateMEMPool(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                        const char* pszName) {
  return MEM_S_CreateMEMPoolEx(pool, dwDataSize, dwInitialCount, dwGrowth, pszName, 0);
}

static int MEM_CreatePool(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                          const char* pszName, int iBlockMode, int iMapped) {
  if (!pool) return 0;
  if (!pszName) pszName = "";
  if (!MEM_POOL_hListsProtectionSemaphore || !MEM_POOL_hFreeBlocksProtectionSemaphore || !hPoolIDSemaphore) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_CreateMEMPoolEx: pools are not initialised, can't create [%s]\n", pszName);
    return 0;
  }
  if (dwDataSize > MEM_POOL_MAX_DATA_SIZE) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_CreateMEMPoolEx: chunk size %u is too large for pool [%s]\n", dwDataSize,
                    pszName);
    return 0;
  }
  memset(pool, 0, sizeof *pool);
  DWORD chunk = dwDataSize < MEM_POOL_MIN_DATA_SIZE ? static_cast<DWORD>(MEM_POOL_MIN_DATA_SIZE) : dwDataSize;
  if (iBlockMode) chunk += MEM_POOL_BLOCK_HEADER_SIZE;
  pool->dwChunkSize = (chunk + 7u) & ~7u;
  pool->dwDataSize = dwDataSize;
  pool->dwGrowth = dwGrowth;
  pool->iBlockMode = iBlockMode ? 1 : 0;
  pool->iMapped = iMapped ? 1 : 0;
  size_t n = strnlen(pszName, MEM_POOL_NAME_SIZE - 1);
  memcpy(pool->szName, pszName, n);
  pool->szName[n] = 0;
  InitializeHeadList(&pool->sBlocks);

  M_SemaphoreTake(hPoolIDSemaphore);
  pool->dwPoolID = dwNextPoolID++;
  M_SemaphoreGive(hPoolIDSemaphore);

  // Each pool has a lock of its own, so that threads on different pools
  // never wait for each other; the pool lives as long as the process, and so
  // does its lock.
  M_SEMAPHORE_HANDLE_def* lock = pool == &MEM_POOL_sFreeBlocksPool ? MEM_POOL_hFreeBlocksProtectionSemaphore
                                                                   : WIN_DebugSemaphoreCreate(1);
  if (!lock) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_CreateMEMPoolEx: Can't create the lock of pool [%s]\n", pszName);
    return 0;
  }
  pool->hLock = lock;
  if (!MEM_F_AddChunksToList(pool, dwInitialCount)) {
    if (lock != MEM_POOL_hFreeBlocksProtectionSemaphore) WIN_DebugSemaphoreDelete(lock);
    pool->hLock = nullptr;
    return 0;
  }
  M_SemaphoreTake(MEM_POOL_hListsProtectionSemaphore);
  InsertTailList(&MEM_POOL_sBaseMemPoolList, &pool->sLink);
  M_SemaphoreGive(MEM_POOL_hListsProtectionSemaphore);
  return 1;
}

int MEM_S_CreateMEMPoolEx(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                          const char* pszName, int iBlockMode) {
  return MEM_CreatePool(pool, dwDataSize, dwInitialCount, dwGrowth, pszName, iBlockMode, 0);
}

int MEM_S_CreateMappedMEMPool(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                              const char* pszName) {
  return MEM_CreatePool(pool, dwDataSize, dwInitialCount, dwGrowth, pszName, 0, 1);
}

void* MEM_S_GetChunk(MEM_POOL_def* pool) {
  if (!pool || !pool->hLock) return nullptr;
  M_SemaphoreTake(pool->hLock);
  if (!HasFree(pool)) {
    if (pool->dwGrowth == 0) {
      M_SemaphoreGive(pool->hLock);
      return nullptr;
    }
    if (!MEM_F_AddChunksToList(pool, pool->dwGrowth)) {
      INT inUse = Ld(pool->iInUse);
      M_SemaphoreGive(pool->hLock);
      EVENT_LOG_TRACE(18, MSG_Q,
                      "MEM_S_GetChunk :MEM_F_AddChunksToList Failed.(Pool name %s,Number Of In Use Nodes %d)\n",
                      pool->szName, inUse);
      MEM_TerminateApplication();
      return nullptr;
    }
  }
  BYTE* c = TakeFree(pool);
  CountTaken(pool, 1);
  if (pool->iBlockMode) {
    MEM_POOL_BLOCK_def* block = BlockOf(c);
    ++block->dwInUse;
    if (block->pAnchor == c) block->pAnchor = nullptr;
    c += MEM_POOL_BLOCK_HEADER_SIZE;
  }
  M_SemaphoreGive(pool->hLock);
  return c;
}

// Cuts the whole run of an allocation whose chunks are all free out of the
// free list and gives the allocation back; under the pool lock.
static void MEM_ReleaseBlock(MEM_POOL_def* pool, MEM_POOL_BLOCK_def* block, BYTE* member) {
  BYTE* first = member;
  while (PrevOf(first) && BlockOf(PrevOf(first)) == block) first = PrevOf(first);
  BYTE* before = PrevOf(first);
  BYTE* after = NextOf(block->pAnchor);
  if (before)
    SetFreeWord(before, kNextWord, after);
  else
    pool->pFreeHead = after;
  if (after) SetFreeWord(after, kPrevWord, before);
  AddFree(pool, -static_cast<INT>(block->dwChunks));
  MEM_ReleaseMemory(pool, block->pStart, static_cast<size_t>(block->dwChunks) * pool->dwChunkSize);
  RemoveEntryList(&block->sLink);
  MEM_S_FreeChunk(&MEM_POOL_sFreeBlocksPool, block);
}

int MEM_S_FreeChunk(MEM_POOL_def* pool, void* chunk) {
  if (!pool || !chunk || !pool->hLock) return 0;
  BYTE* c = static_cast<BYTE*>(chunk);
  if (pool->iBlockMode) c -= MEM_POOL_BLOCK_HEADER_SIZE;
  if (!pool->iBlockMode && !CarriesFreeMark(pool, c)) {
    CountTaken(pool, -1);
    PushReturned(pool, c);
    return 1;
  }
  M_SemaphoreTake(pool->hLock);
  if (IsAlreadyFree(pool, c)) {
    M_SemaphoreGive(pool->hLock);
    ReportDoubleFree("MEM_S_FreeChunk", pool, chunk);
    return 0;
  }
  if (!pool->iBlockMode) {
    PushFree(pool, c);
    CountTaken(pool, -1);
    M_SemaphoreGive(pool->hLock);
    return 1;
  }
  MEM_POOL_BLOCK_def* block = BlockOf(c);
  BYTE* anchor = block->pAnchor;
  if (anchor && anchor != pool->pFreeHead) {
    // Right before the anchor keeps this allocation's run unbroken.
    BYTE* prev = PrevOf(anchor);
    SetFreeWord(c, kNextWord, anchor);
    SetFreeWord(c, kPrevWord, prev);
    SetFreeWord(prev, kNextWord, c);
    SetFreeWord(anchor, kPrevWord, c);
    MarkFree(pool, c);
  } else {
    PushFree(pool, c);
  }
  --block->dwInUse;
  if (!block->pAnchor) block->pAnchor = c;
  CountTaken(pool, -1);
  if (block->dwInUse == 0) MEM_ReleaseBlock(pool, block, c);
  M_SemaphoreGive(pool->hLock);
  return 1;
}

void* MEM_S_GetChunkList(MEM_POOL_def* pool, DWORD n) {
  if (!pool || !pool->hLock || n == 0) return nullptr;
  if (pool->iBlockMode) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_GetChunkList: pool [%s] is in block mode\n", pool->szName);
    return nullptr;
  }
  M_SemaphoreTake(pool->hLock);
  BYTE* chain = nullptr;
  int ok = 1;
  for (DWORD i = 0; i < n && ok; ++i) {
    if (!HasFree(pool)) {
      if (pool->dwGrowth == 0) {
        ok = 0;
        break;
      }
      DWORD step = n > pool->dwGrowth ? n : pool->dwGrowth;
      while (!MEM_F_AddChunksToList(pool, step)) {
        step /= 2;
        if (step < 2) {
          ok = 0;
          break;
        }
      }
      if (!ok) break;
    }
    BYTE* c = TakeFree(pool);
    CountTaken(pool, 1);
    ChainOf(c) = chain;
    chain = c;
  }
  if (!ok) {
    while (chain) {
      BYTE* next = ChainOf(chain);
      PushFree(pool, chain);
      CountTaken(pool, -1);
      chain = next;
    }
  }
  M_SemaphoreGive(pool->hLock);
  return chain;
}

int MEM_S_FreeChunkList(MEM_POOL_def* pool, void* first, void* last) {
  if (!pool || !pool->hLock || !first) return 0;
  M_SemaphoreTake(pool->hLock);
  INT n = 0;
  BYTE* c = static_cast<BYTE*>(first);
  BYTE* twice = nullptr;
  while (c) {
    if (IsAlreadyFree(pool, c)) {
      // Its chain word is the free mark now: the rest of the chain is lost
      // to the pool rather than linked in twice.
      twice = c;
      break;
    }
    BYTE* next = ChainOf(c);
    PushFree(pool, c);
    ++n;
    if (c == last) break;
    c = next;
  }
  CountTaken(pool, -n);
  M_SemaphoreGive(pool->hLock);
  if (twice) {
    ReportDoubleFree("MEM_S_FreeChunkList", pool, twice);
    return 0;
  }
  return 1;
}

static void MEM_ShowAvailable(void) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_ShowAvailable: Can't get memory consumption information \n");
    return;
  }
  const unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
  const unsigned long long mb = 1048576ULL;
  unsigned long long totalPhys = (static_cast<unsigned long long>(si.totalram) + si.totalswap) * unit / mb;
  unsigned long long availPhys =
      (static_cast<unsigned long long>(si.freeram) + si.bufferram + si.freeswap) * unit / mb;
  EVENT_LOG_TRACE(4, MSG_Q, "MEM_ShowAvailable: total physical is - [%d] available physical is - [%d]\n",
                  static_cast<int>(totalPhys), static_cast<int>(availPhys));
  // The process's address space: its limit (or the 47-bit user space) less what is mapped.
  unsigned long long totalVirt = 1ULL << 47;
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < totalVirt)
    totalVirt = rl.rlim_cur;
  unsigned long long mapped = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (fscanf(f, "%llu", &pages) == 1) mapped = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    fclose(f);
  }
  unsigned long long availVirt = mapped < totalVirt ? totalVirt - mapped : 0;
  EVENT_LOG_TRACE(4, MSG_Q, "MEM_ShowAvailable: total virtual is - [%d] available virtual is - [%d]\n",
                  static_cast<int>(totalVirt / mb), static_cast<int>(availVirt / mb));
}

// The pools listed so far, copied out under the list's lock, so that a pool
// made meanwhile is seen whole or not at all; pools never leave the list, so
// they are printed after the lock is given back (printing may make a
// pool's chunks grow). A lock not given within seconds (the table is
// printed by a dump of a hung process too) leaves the list unread.
static std::vector<MEM_POOL_def*> MEM_ListedPools(void) {
  if (!MEM_POOL_hListsProtectionSemaphore) return {};  // no pool made yet
  if (!M_SemaphoreTakeWithTimeout(MEM_POOL_hListsProtectionSemaphore, kListWaitMs)) {
    PrintToTrace("The list of memory pools is busy; not shown\n");
    return {};
  }
  std::vector<MEM_POOL_def*> pools =
      ListRecords<MEM_POOL_def>(&MEM_POOL_sBaseMemPoolList, offsetof(MEM_POOL_def, sLink));
  M_SemaphoreGive(MEM_POOL_hListsProtectionSemaphore);
  return pools;
}

int MEM_S_ShowTable(void) {
  MEM_ShowAvailable();
  PrintToTrace("Mem Pool Show Table\n");
  PrintToTrace("%s\n\n", kTableRuler);
  PrintToTrace("|Mem Pool                     |pID|Used  |Free  |Node|Node   |Used   |Total   |\n");
  PrintToTrace("|                             |   |Nodes |Nodes |To  |Size   |Memory |Memory  |\n");
  PrintToTrace("|                             |   |      |      |Grow|       |  MB   |  MB    |\n");
  PrintToTrace("%s", kTableSeparator);
  double usedTotal = 0, allTotal = 0;
  for (MEM_POOL_def* p : MEM_ListedPools()) {
    INT inUse = Ld(p->iInUse), nFree = Ld(p->iFree);
    double used = static_cast<double>(inUse) * p->dwChunkSize / kMegabyte;
    double all = (static_cast<double>(inUse) + nFree) * p->dwChunkSize / kMegabyte;
    usedTotal += used;
    allTotal += all;
    PrintToTrace("|%-29.29s|%3d|%6d|%6d|%4d|%7d|%7.2f|%8.2f|\n", p->szName, static_cast<int>(p->dwPoolID), inUse,
                 nFree, static_cast<int>(p->dwGrowth), static_cast<int>(p->dwChunkSize), used, all);
    PrintToTrace("%s", kTableSeparator);
  }
  PrintToTrace("|TOTALS:                      |   |      |      |    |       |%7.2f|%8.2f|\n", usedTotal, allTotal);
  PrintToTrace("%s\n", kTableRuler);
  return 1;
}

void MEM_S_ShowAll(void) {
  PrintToTrace("Mem Pool Show All\n");
  printf("Mem Pool Show All\n");
  for (MEM_POOL_def* p : MEM_ListedPools()) {
    INT inUse = Ld(p->iInUse), nFree = Ld(p->iFree);
    printf("%s\n", kTableRuler);
    printf("Mem Pool %s\n", p->szName);
    size_t hyphens = strlen(p->szName) + 10;
    for (size_t i = 0; i < hyphens; ++i) putchar('-');
    putchar('\n');
    printf("Number of In use nodes: %d\n", inUse);
    printf("Number of free nodes: %d\n", nFree);
    printf("Number of nodes to grow: %d\n", static_cast<int>(p->dwGrowth));
    printf("Size of node: %d\n", static_cast<int>(p->dwChunkSize));
    printf("Used memory %d\n", static_cast<int>(static_cast<long long>(inUse) * p->dwChunkSize));
    printf("Total memory %d\n", static_cast<int>((static_cast<long long>(inUse) + nFree) * p->dwChunkSize));
  }
  fflush(stdout);
}

void MEM_TerminateApplication(void) {
  if (s_flTerminationBegun.exchange(1)) return;
  BYTE* reserve = __atomic_exchange_n(&MEM_POOL_pbBufferReservedForOutOfMemory, nullptr, __ATOMIC_ACQ_REL);
  if (reserve) {
    free(reserve);
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_TerminateApplication: Memory allocation failed.\n");
  }
  MGR_flResetAppliance = 1;
  SleepEx(1000, TRUE);
  // The crash handler turns the abort into a dump and the self-restart.
  abort();
}
