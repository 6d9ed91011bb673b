#include "foundation/MemPool.h"
#include "foundation/SemPool.h"
#include "foundation/WdPool.h"

#include "foundation/ServerFlags.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

// Own test program: it sets the sanitizers' options.
// Under AddressSanitizer and ThreadSanitizer an allocation that cannot be had
// returns null, as it does without them, so the pool's own out-of-memory path
// runs.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Pools live as long as the process and stay in the pool list, so tests
// never put one on the stack.
MEM_POOL_def* NewPool() { return new MEM_POOL_def{}; }

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Word i of a chunk, which may be free (and poisoned under AddressSanitizer).
BYTE* WordOf(void* chunk, int i) {
  BYTE** w = static_cast<BYTE**>(chunk) + i;
#ifdef TEST_ASAN
  if (__asan_address_is_poisoned(w)) {
    ASAN_UNPOISON_MEMORY_REGION(w, sizeof *w);
    BYTE* v = *w;
    ASAN_POISON_MEMORY_REGION(w, sizeof *w);
    return v;
  }
#endif
  return *w;
}
BYTE* NextOf(BYTE* c) { return WordOf(c, 1); }
BYTE* PrevOf(BYTE* c) { return WordOf(c, 2); }
MEM_POOL_BLOCK_def* BlockOf(BYTE* c) { return reinterpret_cast<MEM_POOL_BLOCK_def**>(c)[0]; }

// Checks the block-mode invariant: the free chunks of each allocation form one
// unbroken run of the free list whose last chunk is the allocation's anchor,
// and the counters agree with the lists.
void ExpectBlockModeConsistent(MEM_POOL_def* pool) {
  std::map<MEM_POOL_BLOCK_def*, int> freeOf;
  std::set<MEM_POOL_BLOCK_def*> finished;
  MEM_POOL_BLOCK_def* current = nullptr;
  BYTE* prev = nullptr;
  int total = 0;
  for (BYTE* c = pool->pFreeHead; c; prev = c, c = NextOf(c)) {
    ASSERT_EQ(PrevOf(c), prev);
    MEM_POOL_BLOCK_def* b = BlockOf(c);
    if (b != current) {
      if (current) {
        ASSERT_EQ(current->pAnchor, prev) << "anchor is not the last chunk of its run";
        finished.insert(current);
      }
      ASSERT_EQ(finished.count(b), 0u) << "run of an allocation is broken";
      current = b;
    }
    ASSERT_GE(c, b->pStart);
    ASSERT_LT(c, b->pStart + static_cast<size_t>(b->dwChunks) * pool->dwChunkSize);
    ++freeOf[b];
    ++total;
  }
  if (current) {
    ASSERT_EQ(current->pAnchor, prev);
  }
  EXPECT_EQ(total, pool->iFree);
  int inUse = 0;
  for (LIST_ENTRY* e = pool->sBlocks.Flink; e != &pool->sBlocks; e = e->Flink) {
    MEM_POOL_BLOCK_def* b = CONTAINING_RECORD(e, MEM_POOL_BLOCK_def, sLink);
    EXPECT_EQ(static_cast<DWORD>(freeOf[b]) + b->dwInUse, b->dwChunks);
    EXPECT_GT(b->dwInUse, 0u) << "an allocation with every chunk free was kept";
    if (freeOf[b] == 0) {
      EXPECT_EQ(b->pAnchor, nullptr);
    }
    inUse += static_cast<int>(b->dwInUse);
  }
  EXPECT_EQ(inUse, pool->iInUse);
}

// Pools with the trace log running in a private root.
class MemPoolTest : public LoggingTest {};

}  // namespace

TEST_F(MemPoolTest, ChunkSizes) {
  // Every chunk holds word 0 and the two free-list links; block mode adds one word.
  struct Case {
    DWORD dataSize;
    int blockMode;
    DWORD chunkSize;
  } cases[] = {{1, 0, 24}, {12, 0, 24}, {13, 0, 24}, {13, 1, 32}, {16, 0, 24}, {16, 1, 32},
               {24, 0, 24}, {25, 0, 32}, {100, 1, 112}, {16384, 0, 16384}, {16384, 1, 16392}};
  for (const Case& c : cases) {
    MEM_POOL_def* p = NewPool();
    ASSERT_EQ(MEM_S_CreateMEMPoolEx(p, c.dataSize, 1, 1, "sizes", c.blockMode), 1);
    EXPECT_EQ(p->dwChunkSize, c.chunkSize) << c.dataSize << " block " << c.blockMode;
    EXPECT_EQ(p->dwDataSize, c.dataSize);
  }
}

TEST_F(MemPoolTest, CreationListsPoolsInOrderWithIdsAndNames) {
  MEM_POOL_def* a = NewPool();
  MEM_POOL_def* b = NewPool();
  std::string longName(200, 'n');
  ASSERT_EQ(MEM_S_CreateMEMPool(a, 40, 0, 5, "first"), 1);
  ASSERT_EQ(MEM_S_CreateMEMPool(b, 40, 3, 5, longName.c_str()), 1);
  EXPECT_GT(b->dwPoolID, a->dwPoolID);
  EXPECT_EQ(strlen(b->szName), static_cast<size_t>(MEM_POOL_NAME_SIZE - 1));
  // Each pool has a lock of its own.
  EXPECT_NE(a->hLock, nullptr);
  EXPECT_NE(a->hLock, b->hLock);
  EXPECT_NE(a->hLock, MEM_POOL_hListsProtectionSemaphore);
  EXPECT_EQ(MEM_POOL_sFreeBlocksPool.hLock, MEM_POOL_hFreeBlocksProtectionSemaphore);
  EXPECT_STREQ(MEM_POOL_sFreeBlocksPool.szName, "BlocksToFreePool");
  EXPECT_EQ(MEM_POOL_sBaseMemPoolList.Blink, &b->sLink);
  EXPECT_EQ(b->sLink.Blink, &a->sLink);
  EXPECT_EQ(b->iFree, 3);
  EXPECT_NE(MEM_POOL_pbBufferReservedForOutOfMemory, nullptr);
  EXPECT_EQ(MEM_S_Init(), 1);  // a second call changes nothing
  EXPECT_EQ(MEM_POOL_sBaseMemPoolList.Blink, &b->sLink);
  // Too large a chunk is refused and the pool is not listed.
  static MEM_POOL_def huge;
  EXPECT_EQ(MEM_S_CreateMEMPool(&huge, 0xFFFFFFFFu, 1, 1, "huge"), 0);
  EXPECT_EQ(MEM_POOL_sBaseMemPoolList.Blink, &b->sLink);
}

TEST_F(MemPoolTest, GrowthFromEmptyAndNoGrowth) {
  MEM_POOL_def* p = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(p, 40, 0, 5, "grows"), 1);
  EXPECT_EQ(p->iFree, 0);
  void* c = MEM_S_GetChunk(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(p->iFree, 4);
  EXPECT_EQ(p->iInUse, 1);
  memset(c, 0xAB, 40);  // the whole data size belongs to the caller
  EXPECT_EQ(MEM_S_FreeChunk(p, c), 1);
  EXPECT_EQ(p->iFree, 5);
  EXPECT_EQ(p->iInUse, 0);
  EXPECT_EQ(MEM_S_GetChunk(p), c);  // last freed is first handed out

  MEM_POOL_def* fixed = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(fixed, 8, 2, 0, "fixed"), 1);
  void* x = MEM_S_GetChunk(fixed);
  void* y = MEM_S_GetChunk(fixed);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_NE(x, y);
  const size_t linesBefore = MyTraceLines().size();
  EXPECT_EQ(MEM_S_GetChunk(fixed), nullptr);  // empty and may not grow: no message
  EXPECT_EQ(MyTraceLines().size(), linesBefore);
  EXPECT_EQ(fixed->iInUse, 2);
  EXPECT_EQ(fixed->iFree, 0);
  MEM_S_FreeChunk(fixed, x);
  EXPECT_EQ(MEM_S_GetChunk(fixed), x);
  MEM_S_FreeChunk(fixed, x);
  MEM_S_FreeChunk(fixed, y);
}

TEST_F(MemPoolTest, BlockModeReturnsAnAllocationInAnyOrder) {
  MEM_POOL_def* p = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPoolEx(p, 100, 0, 3, "blocks3", 1), 1);
  std::vector<int> order = {0, 1, 2};
  const int descriptorsFree = MEM_POOL_sFreeBlocksPool.iFree;
  do {
    void* c[3];
    for (auto& x : c) {
      x = MEM_S_GetChunk(p);
      ASSERT_NE(x, nullptr);
      memset(x, 0x5A, 100);
    }
    EXPECT_EQ(GetListEntriesCount(&p->sBlocks), 1u);
    EXPECT_EQ(p->iFree, 0);
    MEM_POOL_BLOCK_def* b = CONTAINING_RECORD(p->sBlocks.Flink, MEM_POOL_BLOCK_def, sLink);
    EXPECT_EQ(b->pAnchor, nullptr);
    EXPECT_EQ(MEM_POOL_sFreeBlocksPool.iFree, descriptorsFree - 1);
    for (int i : order) {
      MEM_S_FreeChunk(p, c[i]);
      ExpectBlockModeConsistent(p);
    }
    EXPECT_TRUE(IsListEmpty(&p->sBlocks));
    EXPECT_EQ(p->iFree, 0);
    EXPECT_EQ(p->iInUse, 0);
    EXPECT_EQ(p->pFreeHead, nullptr);
    EXPECT_EQ(MEM_POOL_sFreeBlocksPool.iFree, descriptorsFree);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(MemPoolTest, BlockModeKeepsRunsUnbrokenUnderRandomUse) {
  MEM_POOL_def* p = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPoolEx(p, 20, 4, 4, "blocksRandom", 1), 1);
  std::mt19937 rng(12345);
  std::vector<BYTE*> held;
  for (int step = 0; step < 4000; ++step) {
    bool take = held.empty() || (held.size() < 40 && rng() % 2 == 0);
    if (take) {
      BYTE* c = static_cast<BYTE*>(MEM_S_GetChunk(p));
      ASSERT_NE(c, nullptr);
      memset(c, static_cast<int>(step), 20);
      held.push_back(c);
    } else {
      size_t i = rng() % held.size();
      MEM_S_FreeChunk(p, held[i]);
      held[i] = held.back();
      held.pop_back();
    }
    ExpectBlockModeConsistent(p);
    if (HasFatalFailure()) return;
  }
  for (BYTE* c : held) MEM_S_FreeChunk(p, c);
  ExpectBlockModeConsistent(p);
  EXPECT_EQ(p->iInUse, 0);
  // Everything went back except what the pool was created with... and that too,
  // because block mode keeps no allocation whose chunks are all free.
  EXPECT_TRUE(IsListEmpty(&p->sBlocks));
  EXPECT_EQ(p->iFree, 0);
}

TEST_F(MemPoolTest, ChunkListsTakeAndGiveInOneStep) {
  MEM_POOL_def* p = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(p, 32, 2, 2, "chains"), 1);
  BYTE* chain = static_cast<BYTE*>(MEM_S_GetChunkList(p, 5));
  ASSERT_NE(chain, nullptr);
  // Two were free; then one growth step of max(5, 2) chunks.
  EXPECT_EQ(p->iInUse, 5);
  EXPECT_EQ(p->iFree, 2);
  std::vector<BYTE*> links;
  for (BYTE* c = chain; c; c = reinterpret_cast<BYTE**>(c)[0]) links.push_back(c);
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(std::set<BYTE*>(links.begin(), links.end()).size(), 5u);

  // Give back the first three of the chain.
  EXPECT_EQ(MEM_S_FreeChunkList(p, links[0], links[2]), 1);
  EXPECT_EQ(p->iInUse, 2);
  EXPECT_EQ(p->iFree, 5);
  EXPECT_EQ(MEM_S_FreeChunkList(p, links[3], links[4]), 1);
  EXPECT_EQ(p->iInUse, 0);
  EXPECT_EQ(p->iFree, 7);

  // A pool that cannot grow gives back the part it took and fails.
  MEM_POOL_def* fixed = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(fixed, 32, 3, 0, "chainsFixed"), 1);
  EXPECT_EQ(MEM_S_GetChunkList(fixed, 5), nullptr);
  EXPECT_EQ(fixed->iFree, 3);
  EXPECT_EQ(fixed->iInUse, 0);
  BYTE* all = static_cast<BYTE*>(MEM_S_GetChunkList(fixed, 3));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(fixed->iFree, 0);
  BYTE* last = all;
  while (reinterpret_cast<BYTE**>(last)[0]) last = reinterpret_cast<BYTE**>(last)[0];
  MEM_S_FreeChunkList(fixed, all, last);
  EXPECT_EQ(fixed->iFree, 3);

  // Block-mode pools do not hand out chains.
  MEM_POOL_def* blocks = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPoolEx(blocks, 32, 3, 3, "chainsBlocks", 1), 1);
  EXPECT_EQ(MEM_S_GetChunkList(blocks, 2), nullptr);
  EXPECT_EQ(blocks->iFree, 3);
}

TEST_F(MemPoolTest, MappedPoolBlocksComeFromMappedMemory) {
  static MEM_POOL_def storageBlocks;
  static const int created = MEM_S_CreateMappedMEMPool(&storageBlocks, 16384, 3, 3, "DM_StorageBlocks");
  ASSERT_EQ(created, 1);
  std::vector<BYTE*> got;
  for (int i = 0; i < 3; ++i) got.push_back(static_cast<BYTE*>(MEM_S_GetChunk(&storageBlocks)));
  // A mapping starts on a page; a heap allocation of this size would not.
  BYTE* lowest = *std::min_element(got.begin(), got.end());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(lowest) % 4096, 0u);
  for (BYTE* c : got) {
    memset(c, 0xEE, 16384);
    MEM_S_FreeChunk(&storageBlocks, c);
  }
  EXPECT_EQ(storageBlocks.iInUse, 0);
}

TEST_F(MemPoolTest, ThreadsOnSharedAndOwnPoolsKeepCountsExact) {
  MEM_POOL_def* shared = NewPool();
  MEM_POOL_def* sharedBlocks = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(shared, 64, 0, 16, "threadsShared"), 1);
  ASSERT_EQ(MEM_S_CreateMEMPoolEx(sharedBlocks, 64, 0, 8, "threadsSharedBlocks", 1), 1);
  std::vector<MEM_POOL_def*> own(8);
  for (auto& p : own) {
    p = NewPool();
    ASSERT_EQ(MEM_S_CreateMEMPool(p, 48, 4, 4, "threadsOwn"), 1);
  }
  std::vector<std::thread> threads;
  std::atomic<int> corrupt{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<MEM_POOL_def*, uint64_t*>> held;
      MEM_POOL_def* pools[3] = {shared, sharedBlocks, own[t]};
      for (int i = 0; i < 20000; ++i) {
        MEM_POOL_def* p = pools[i % 3];
        auto* c = static_cast<uint64_t*>(MEM_S_GetChunk(p));
        c[0] = (static_cast<uint64_t>(t) << 32) | static_cast<uint64_t>(i);
        c[5] = c[0];
        held.emplace_back(p, c);
        if (held.size() >= 30 || i == 19999) {
          for (auto& [pool, h] : held) {
            if (h[0] != h[5] || (h[0] >> 32) != static_cast<uint64_t>(t)) corrupt++;
            MEM_S_FreeChunk(pool, h);
          }
          held.clear();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(shared->iInUse, 0);
  EXPECT_EQ(sharedBlocks->iInUse, 0);
  ExpectBlockModeConsistent(sharedBlocks);
  for (auto* p : own) EXPECT_EQ(p->iInUse, 0);
}

TEST_F(MemPoolTest, TableOfEveryPool) {
  MEM_POOL_def* p = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(p, 1000, 0, 2048, "tableRow"), 1);
  void* c = MEM_S_GetChunk(p);  // 2048 chunks of 1000 bytes: 1.95 MB, one in use
  EXPECT_EQ(MEM_S_ShowTable(), 1);
  EXPECT_TRUE(TraceHas("MEM_ShowAvailable: total physical is - ["));
  EXPECT_TRUE(TraceHas("MEM_ShowAvailable: total virtual is - ["));
  EXPECT_TRUE(TraceHas("Mem Pool Show Table"));
  EXPECT_TRUE(TraceHas("|Mem Pool                     |pID|Used  |Free  |Node|Node   |Used   |Total   |"));
  EXPECT_TRUE(TraceHas("|-----------------------------|---|------|------|----|-------|-------|--------|"));
  char row[128];
  snprintf(row, sizeof row, "|tableRow                     |%3d|     1|  2047|2048|   1000|   0.00|    1.95|",
           static_cast<int>(p->dwPoolID));
  EXPECT_TRUE(TraceHas(row)) << row;
  EXPECT_TRUE(TraceHas("|BlocksToFreePool             |"));
  EXPECT_TRUE(TraceHas("|TOTALS:                      |   |      |      |    |       |"));
  MEM_S_FreeChunk(p, c);
}

TEST_F(MemPoolTest, PoolThatCannotGrowEndsTheProcess) {
  // A forked child writes into this test's root, where its trace is read back.
  GTEST_FLAG_SET(death_test_style, "fast");
  MEM_POOL_def* p = NewPool();
  // 100,000 chunks of 2 GB each: no system grants that.
  ASSERT_EQ(MEM_S_CreateMEMPool(p, MEM_POOL_MAX_DATA_SIZE, 0, 100000, "cannotGrow"), 1);
  StopThreadsBeforeFork();
  EXPECT_EXIT(MEM_S_GetChunk(p), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(TraceHas("MEM_S_GetChunk :MEM_F_AddChunksToList Failed.(Pool name cannotGrow,Number Of In Use Nodes 0)"));
  EXPECT_EQ(TraceCount("MEM_TerminateApplication: Memory allocation failed."), 1);
}

TEST_F(MemPoolTest, TerminationRunsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread first(MEM_TerminateApplication);
        while (MGR_flResetAppliance != 1) std::this_thread::yield();
        MEM_TerminateApplication();  // returns at once while the first call runs
        if (!MEM_POOL_pbBufferReservedForOutOfMemory) fprintf(stderr, "second call returned\n");
        first.join();
      },
      ::testing::KilledBySignal(SIGABRT), "second call returned");
}

// A chunk or entry given back twice is reported and not put back twice: the
// pool's counts stay, and the next hand-outs are all different. A chunk in use
// that happens to carry the free mark is given back normally.
TEST_F(MemPoolTest, DoubleFreeIsReportedAndNotPutBackTwice) {
  for (int blockMode : {0, 1}) {
    SCOPED_TRACE(blockMode);
    MEM_POOL_def* p = NewPool();
    const char* name = blockMode ? "twiceBlock" : "twicePlain";
    ASSERT_EQ(MEM_S_CreateMEMPoolEx(p, 40, 4, 4, name, blockMode), 1);
    void* held = MEM_S_GetChunk(p);  // keeps the block-mode allocation alive
    void* c = MEM_S_GetChunk(p);
    ASSERT_EQ(MEM_S_FreeChunk(p, c), 1);
    EXPECT_EQ(MEM_S_FreeChunk(p, c), 0);
    char line[160];
    snprintf(line, sizeof line,
             "MEM_S_FreeChunk: chunk 0x%llx of pool [%s] was already free (given back twice); not put back again",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c)), name);
    EXPECT_TRUE(TraceHas(line)) << line;
    EXPECT_EQ(p->iFree, 3);
    EXPECT_EQ(p->iInUse, 1);
    if (blockMode) ExpectBlockModeConsistent(p);
    std::set<void*> out;
    for (int i = 0; i < 3; ++i) out.insert(MEM_S_GetChunk(p));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(p->iFree, 0);

    // The free mark is the chunk's address mixed with a constant: a chunk in
    // use given the same mixture of its own address is not free.
    const int markWord = blockMode ? 3 : 0;
    const size_t header = blockMode ? MEM_POOL_BLOCK_HEADER_SIZE : 0;
    void* x = *out.begin();
    void* d = *out.rbegin();
    BYTE* xBase = static_cast<BYTE*>(x) - header;
    BYTE* dBase = static_cast<BYTE*>(d) - header;
    MEM_S_FreeChunk(p, x);
    const uintptr_t mix = reinterpret_cast<uintptr_t>(WordOf(xBase, markWord)) ^ reinterpret_cast<uintptr_t>(xBase);
    ASSERT_EQ(MEM_S_GetChunk(p), x);
    reinterpret_cast<uintptr_t*>(dBase)[markWord] = reinterpret_cast<uintptr_t>(dBase) ^ mix;
    const int reports = TraceCount("was already free");
    EXPECT_EQ(MEM_S_FreeChunk(p, d), 1);
    EXPECT_EQ(TraceCount("was already free"), reports);
    EXPECT_EQ(p->iFree, 1);
    for (void* o : out) {
      if (o != d) {
        EXPECT_EQ(MEM_S_FreeChunk(p, o), 1);
      }
    }
    MEM_S_FreeChunk(p, held);
    EXPECT_EQ(p->iInUse, 0);
    if (blockMode) ExpectBlockModeConsistent(p);
  }

  // A chain given back twice: the second time is refused at its first chunk.
  MEM_POOL_def* lists = NewPool();
  ASSERT_EQ(MEM_S_CreateMEMPool(lists, 40, 4, 4, "twiceChain"), 1);
  BYTE* chain = static_cast<BYTE*>(MEM_S_GetChunkList(lists, 3));
  ASSERT_NE(chain, nullptr);
  BYTE* last = WordOf(WordOf(chain, 0), 0);
  ASSERT_EQ(MEM_S_FreeChunkList(lists, chain, last), 1);
  EXPECT_EQ(MEM_S_FreeChunkList(lists, chain, last), 0);
  EXPECT_TRUE(TraceHas("MEM_S_FreeChunkList: chunk"));
  EXPECT_EQ(lists->iFree, 4);
  EXPECT_EQ(lists->iInUse, 0);

  // The semaphore and watchdog pools keep the same check for their entries.
  ASSERT_EQ(SEM_POOL_S_Init(), 1);
  auto* sems = new SEM_POOL_def{};
  ASSERT_EQ(SEM_POOL_S_Create(sems, 0, SEM_POOL_STATE_TAKEN, 2, 0, "twiceSem"), 1);
  SEM_POOL_ENTRY_def* s = SEM_S_Get(sems);
  ASSERT_EQ(SEM_S_Free(sems, s), 1);
  EXPECT_EQ(SEM_S_Free(sems, s), 0);
  EXPECT_TRUE(TraceHas("SEM_S_Free: entry"));
  EXPECT_TRUE(TraceHas("of pool [twiceSem] was already free"));
  EXPECT_EQ(sems->iFree, 2);
  EXPECT_EQ(sems->iUsed, 0);
  SEM_POOL_ENTRY_def* s1 = SEM_S_Get(sems);
  SEM_POOL_ENTRY_def* s2 = SEM_S_Get(sems);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(SEM_S_Get(sems), nullptr);  // two entries, never three
  SEM_S_Free(sems, s1);
  SEM_S_Free(sems, s2);

  ASSERT_EQ(WD_POOL_S_Init(), 1);
  auto* wds = new WD_POOL_def{};
  ASSERT_EQ(WD_POOL_S_Create(wds, 1, 0, "twiceWd"), 1);
  WD_POOL_ENTRY_def* w = WD_S_Get(wds);
  ASSERT_EQ(WD_S_Free(wds, w), 1);
  EXPECT_EQ(WD_S_Free(wds, w), 0);
  EXPECT_TRUE(TraceHas("WD_S_Free: entry"));
  EXPECT_EQ(wds->iFree, 1);
  EXPECT_EQ(wds->iUsed, 0);
  EXPECT_EQ(WD_S_Get(wds), w);
  EXPECT_EQ(WD_S_Get(wds), nullptr);
  WD_S_Free(wds, w);
}

#ifdef TEST_ASAN
// Under AddressSanitizer a read or write of a chunk after it was given back
// is reported, at any word of it and in either mode.
TEST_F(MemPoolTest, UseAfterFreeIsReportedByAddressSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int blockMode : {0, 1}) {
    MEM_POOL_def* p = NewPool();
    ASSERT_EQ(MEM_S_CreateMEMPoolEx(p, 64, 2, 2, "useAfterFree", blockMode), 1);
    void* held = MEM_S_GetChunk(p);
    auto* c = static_cast<volatile BYTE*>(MEM_S_GetChunk(p));
    c[0] = 1;
    c[63] = 2;
    MEM_S_FreeChunk(p, const_cast<BYTE*>(c));
    for (int at : {0, 8, 63}) {
      EXPECT_DEATH(c[at] = 7, "use-after-poison") << "block mode " << blockMode << " byte " << at;
    }
    EXPECT_DEATH((void)c[20], "use-after-poison");
    // Taken again, it is the caller's to use.
    ASSERT_EQ(MEM_S_GetChunk(p), const_cast<BYTE*>(c));
    c[8] = 3;
    MEM_S_FreeChunk(p, const_cast<BYTE*>(c));
    MEM_S_FreeChunk(p, held);
  }
}
#endif
