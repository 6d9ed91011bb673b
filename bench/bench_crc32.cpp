/*
 * Times two hash functions, both started from 0xFFFFFFFF: one over a filled memory block of 16384
 * or 64 bytes, the other over a short file name. Results pass through DoNotOptimize, so the
 * compiler cannot drop the calls.
 */
#include "foundation/Crc32.h"

#include <benchmark/benchmark.h>

#include <vector>

// The data path hashes every 16 KB block it moves.
static void BM_CalcHashValueWithLength(benchmark::State& state) {
  std::vector<unsigned char> block(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
  DWORD h = 0;
  for (auto _ : state) {
    h = CalcHashValueWithLength(block.data(), 0xFFFFFFFFu, block.size());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcHashValueWithLength)->Arg(16384)->Arg(64);

static void BM_CalcHashValueUpperForFileSystem(benchmark::State& state) {
  const char* name = "JOB1234\\MBLK00a3.DAT";
  for (auto _ : state) benchmark::DoNotOptimize(CalcHashValueUpperForFileSystem(name, 0xFFFFFFFFu));
  // Counted in names, not bytes, since the call is given no length.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalcHashValueUpperForFileSystem);
