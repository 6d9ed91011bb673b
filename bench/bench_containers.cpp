#include "foundation/HashTable.h"
#include "foundation/SignatureList.h"

#include <benchmark/benchmark.h>

#include <vector>

static void InitModules() {
  static const bool done = MEM_S_Init() && HASH_InitializeHashModule() && SignaturesList_S_Init();
  (void)done;
}

// The handle manager's table: 2,048 chains, locked, looked up by handle.
static void BM_HashLookupLocked(benchmark::State& state) {
  InitModules();
  HASH_TABLE_def* t = HASH_CreateNewHash(2048, "bench handles", 0, 1, 0, nullptr);
  const DWORD n = static_cast<DWORD>(state.range(0));
  std::vector<int> items(n);
  for (DWORD i = 0; i < n; ++i) HASH_InsertGenericNodeIntoHash(101 + i, &items[i], t);
  DWORD k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HASH_GetDataFromHash(101 + k, t));
    if (++k == n) k = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  HASH_CleanHashTable(t, nullptr, nullptr, nullptr);
}
BENCHMARK(BM_HashLookupLocked)->Arg(1000)->Arg(20000);

// Open and close of a handle: one insert and one removal.
static void BM_HashInsertRemoveLocked(benchmark::State& state) {
  InitModules();
  HASH_TABLE_def* t = HASH_CreateNewHash(2048, "bench insert", 0, 1, 0, nullptr);
  int item = 0;
  DWORD k = 101;
  for (auto _ : state) {
    HASH_InsertGenericNodeIntoHash(k, &item, t);
    benchmark::DoNotOptimize(HASH_RemoveNodeFromHash(k, t, 1));
    ++k;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HashInsertRemoveLocked);

// One list of n values built by n adds and freed: the per-value cost must
// stay flat as lists grow (an add does not walk the list). A COW
// notification carries one signature per sector of its range.
static void BM_SignatureListBuild(benchmark::State& state) {
  InitModules();
  const DWORD n = static_cast<DWORD>(state.range(0));
  for (auto _ : state) {
    SIGNATURES_LIST_BLOCK_def* list = nullptr;
    for (DWORD i = 0; i < n; ++i) SignaturesList_S_Add(i, &list);
    benchmark::DoNotOptimize(SignaturesList_S_FreeBlock(list));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_SignatureListBuild)->Arg(32)->Arg(128)->Arg(512)->Arg(2048)->Arg(8192)->Arg(32768)->Arg(160000);
