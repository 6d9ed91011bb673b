// Pool get/free pairs per second: one thread, and several threads each on a
// pool of its own (all pools share one lock). The bare lock take/give pair is
// measured too, since every pool operation is one.
#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kMaxThreads = 8;

MEM_POOL_def* PoolOfThread(int index) {
  static MEM_POOL_def* pools = [] {
    MEM_S_Init();
    auto* p = new MEM_POOL_def[kMaxThreads]();
    for (int i = 0; i < kMaxThreads; ++i) {
      char name[32];
      snprintf(name, sizeof name, "benchPool%d", i);
      MEM_S_CreateMEMPool(&p[i], 552, 1024, 1024, name);
    }
    return p;
  }();
  return &pools[index];
}

void BM_LockTakeGive(benchmark::State& state) {
  M_SEMAPHORE_HANDLE_def* lock = WIN_DebugSemaphoreCreate(1);
  for (auto _ : state) {
    M_SemaphoreTake(lock);
    M_SemaphoreGive(lock);
  }
  state.SetItemsProcessed(state.iterations());
  WIN_DebugSemaphoreDelete(lock);
}
BENCHMARK(BM_LockTakeGive);

// One get and one free of a 552-byte chunk (a data-mover message).
void BM_PoolGetFree(benchmark::State& state) {
  MEM_POOL_def* pool = PoolOfThread(state.thread_index());
  for (auto _ : state) {
    void* c = MEM_S_GetChunk(pool);
    benchmark::DoNotOptimize(c);
    MEM_S_FreeChunk(pool, c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetFree)->ThreadRange(1, kMaxThreads)->UseRealTime();

// Sixteen chunks held at a time, as a module with work in flight holds them.
void BM_PoolGetFreeBatch16(benchmark::State& state) {
  MEM_POOL_def* pool = PoolOfThread(state.thread_index());
  void* held[16];
  for (auto _ : state) {
    for (auto& c : held) c = MEM_S_GetChunk(pool);
    for (auto& c : held) MEM_S_FreeChunk(pool, c);
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PoolGetFreeBatch16)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

}  // namespace
