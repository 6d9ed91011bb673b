// MFT record location: look-ups per second through the skip-list index over
// an MFT of 100,000 runs, beside a plain walk of the same runs from the first
// (the reference: what a look-up costs without the index), from the same run.
#include "filesystems/Ntfs.h"
#include "foundation/MemPool.h"
#include "volumes/FSTree.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

namespace {

constexpr int kRuns = 100000;

struct Mft {
  NTFS_VOLUME_INFO_def* n;
  QWORD records;
  Mft() {
    MEM_S_Init();
    AllocateMFTSectorsList();
    n = static_cast<NTFS_VOLUME_INFO_def*>(calloc(1, sizeof(NTFS_VOLUME_INFO_def)));
    std::mt19937 rng(1);
    QWORD start = 64;
    for (int i = 0; i < kRuns; ++i) {
      const QWORD sectors = 2 + rng() % 30;
      InsertEntryToMFTSectorsList(start, sectors, n);
      start += sectors + 1 + rng() % 8;
    }
    records = n->psMFTSectorsTail->qwLastRecord + 1;
  }
};

Mft& Shared() {
  static Mft m;
  return m;
}

void BM_CalcMFTStartSector(benchmark::State& state) {
  Mft& m = Shared();
  std::mt19937_64 rng(2);
  QWORD sum = 0;
  for (auto _ : state) {
    QWORD second = 0;
    sum += CalcMFTStartSector(m.n, rng() % m.records, &second);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.counters["runs"] = kRuns;
}
BENCHMARK(BM_CalcMFTStartSector);

// The same look-ups with the index set aside: a walk from the first run.
void BM_WalkWithoutIndex(benchmark::State& state) {
  Mft& m = Shared();
  std::mt19937_64 rng(2);
  MFT_SECTORS_SKIP_LEVEL_def* top = m.n->psMFTSkipListTop;
  m.n->psMFTSkipListTop = nullptr;
  QWORD sum = 0;
  for (auto _ : state) sum += CalcMFTStartSector(m.n, rng() % m.records, nullptr);
  m.n->psMFTSkipListTop = top;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkWithoutIndex);

}  // namespace
