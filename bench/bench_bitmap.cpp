// Bitmaps on the data path: agents' change bitmaps are filled bit by bit,
// and a 2 TB volume's block map (2^27 blocks of 16 KB) is walked run by run
// and merged with the agents' bitmaps for every snapshot.
#include "foundation/Bitmap.h"

#include <benchmark/benchmark.h>

#include <random>

static const uint64_t kVolumeBlocks = 1ULL << 27;  // 2 TB of 16 KB blocks

static void Init() {
  static bool done = MEM_S_Init() && BITMAP_S_Init();
  if (!done) abort();
}

// Every block set, as UpdateBit leaves it (real bit blocks of 0xFF bytes).
static BITMAP_def* AllSet() {
  BITMAP_def* b = BITMAP_S_Create(0, kVolumeBlocks, 0);
  BITMAP_S_UpdateBit(b, 0, 1, 27, nullptr);
  return b;
}

// One run of 1 to 64 blocks every 4096 blocks on average: a sparse change map.
static BITMAP_def* Sparse(uint64_t seed) {
  BITMAP_def* b = BITMAP_S_Create(0, kVolumeBlocks, 0);
  std::mt19937_64 rng(seed);
  BITMAP_POSITION_CURSOR_def c{};
  for (uint64_t at = rng() % 4096; at < kVolumeBlocks; at += 1 + rng() % 8192) {
    uint64_t len = 1 + rng() % 64;
    for (uint64_t i = 0; i < len && at + i < kVolumeBlocks; ++i) BITMAP_S_UpdateBit(b, at + i, 1, 0, &c);
    at += len;
  }
  return b;
}

static void BM_UpdateBitSequentialWithCursor(benchmark::State& state) {
  Init();
  const uint64_t bits = 1ULL << 24;
  BITMAP_def* b = BITMAP_S_Create(0, kVolumeBlocks, 0);
  int set = 1;
  for (auto _ : state) {
    BITMAP_POSITION_CURSOR_def c{};
    for (uint64_t p = 0; p < bits; ++p) BITMAP_S_UpdateBit(b, p, set, 0, &c);
    set ^= 1;  // the next pass changes every bit again
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bits));
  BITMAP_S_Delete(b);
}
BENCHMARK(BM_UpdateBitSequentialWithCursor)->Unit(benchmark::kMillisecond);

static void BM_UpdateBitSequentialNoCursor(benchmark::State& state) {
  Init();
  const uint64_t bits = 1ULL << 24;
  BITMAP_def* b = BITMAP_S_Create(0, kVolumeBlocks, 0);
  int set = 1;
  for (auto _ : state) {
    for (uint64_t p = 0; p < bits; ++p) BITMAP_S_UpdateBit(b, p, set, 0, nullptr);
    set ^= 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bits));
  BITMAP_S_Delete(b);
}
BENCHMARK(BM_UpdateBitSequentialNoCursor)->Unit(benchmark::kMillisecond);

// Walks the whole map; items are the blocks of the volume covered.
static void WalkMap(benchmark::State& state, BITMAP_def* b) {
  uint64_t runs = 0;
  for (auto _ : state) {
    runs = 0;
    uint64_t pos = 0, start, len;
    while (BITMAP_S_GetNextSetRange(b, pos, &start, &len) && len) {
      ++runs;
      pos = start + len;
    }
    benchmark::DoNotOptimize(runs);
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kVolumeBlocks));
  BITMAP_S_Delete(b);
}

static void BM_NextSetRange2TBAllSet(benchmark::State& state) {
  Init();
  WalkMap(state, AllSet());
}
BENCHMARK(BM_NextSetRange2TBAllSet)->Unit(benchmark::kMillisecond);

static void BM_NextSetRange2TBSparse(benchmark::State& state) {
  Init();
  WalkMap(state, Sparse(1));
}
BENCHMARK(BM_NextSetRange2TBSparse)->Unit(benchmark::kMillisecond);

// Merging into a fresh copy of the destination each time; bytes are the map's.
static void BM_Merge2TB(benchmark::State& state) {
  Init();
  BITMAP_def* dest = state.range(0) ? AllSet() : Sparse(2);
  BITMAP_def* source = Sparse(3);
  for (auto _ : state) {
    state.PauseTiming();
    BITMAP_def* d = BITMAP_S_Duplicate(dest);
    state.ResumeTiming();
    BITMAP_S_Merge(d, source, 1);
    state.PauseTiming();
    BITMAP_S_Delete(d);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kVolumeBlocks / 8)));
  BITMAP_S_Delete(dest);
  BITMAP_S_Delete(source);
}
BENCHMARK(BM_Merge2TB)->Arg(0)->Arg(1)->ArgName("dest_all_set")->Unit(benchmark::kMillisecond);
