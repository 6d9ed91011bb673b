// The repository's size query over 20 locations, as the manager, the status
// indications, the jobs and the data mover ask it, in both forms (waiting
// for the list lock, and waiting at most 3 s for it).
#include "foundation/BoundedText.h"
#include "BenchTemp.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "repository/RepDb.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/Repository.h"
#include "service/Conf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Gives the same figures for any path, 1 TiB free of 2 TiB, so the made-up share paths below need
// no real volume behind them.
int HugeVolume(const char*, ULONGLONG* pqwFree, ULONGLONG* pqwTotal) {
  *pqwFree = 1ull << 40;
  *pqwTotal = 2ull << 40;
  return 1;
}

// A root with the location list started and 20 share locations.
bool Prepare() {
  // Runs once for both benchmarks, and a failure is remembered too: each of them then skips.
  static bool ready = [] {
    // Being static, the string can be used by the exit handler without a capture. It is built
    // before the handler is registered, so it is destroyed only after the handler has run.
    static std::string root = BENCH_MakeTempFolder("bench_repository_sizes_");
    atexit([] { std::filesystem::remove_all(root); });
    PLAT_S_SetRoot(root.c_str());
    // The modules start from left to right, and the first that does not answer 1 stops the rest.
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || CONF_S_Init() != 1)
      return false;
    // Set before the list starts and any location is added, so that space queries get the fixed
    // figures from the beginning.
    REP_S_SetVolumeSpaceSource(HugeVolume);
    if (REPLIB_LISTMGR_S_Init() != 1) return false;
    for (DWORD i = 0; i < 20; ++i) {
      _REPOSITORY_LOCATION_PARAMATERS_def r = {};
      // The signatures run from 0x20000 to 0x20013, one for each location.
      r.Signature = 0x20000 + i;
      r.PhysicalSignature = REPLIB_LISTMGR_NO_VOLUME_SIGNATURE;
      r.Type = REPOSITORY_LOCATION_TYPE_NET_SHARE;
      r.Size = 1ull << 31;
      r.Status = 3;
      CopyTextCut(r.Owner, sizeof r.Owner, REPLIB_LISTMGR_szRepositoryName);
      snprintf(r.PhysicalPath, sizeof r.PhysicalPath, "\\\\nas\\share%u\\", i);
      if (!REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &r, nullptr, nullptr, nullptr, nullptr))
        return false;
    }
    return true;
  }();
  return ready;
}

void BM_RepositorySizes20(benchmark::State& state) {
  if (!Prepare()) {
    // SkipWithError only marks the run as failed; the return is what keeps the loop from being
    // reached.
    state.SkipWithError("the location list did not start");
    return;
  }
  QWORD total = 0, free = 0;
  for (auto _ : state) {
    REPLIB_MGR_S_GetRepositorySizes(&total, &free);
    benchmark::DoNotOptimize(total);
  }
  // All bits set in the total means that no sizes were had. The test follows the loop to stay out
  // of the timing, so it sees the last query's answer only.
  if (total == ~0ull) state.SkipWithError("no sizes");
  // One item is one whole query over the 20 locations, not one location.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepositorySizes20);

void BM_RepositorySizesNoWait20(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("the location list did not start");
    return;
  }
  QWORD total = 0, free = 0;
  for (auto _ : state) {
    // The bounded form can give up on the lock, so the total is tested after the loop here as
    // well.
    REPLIB_MGR_S_GetRepositorySizesNoWait(&total, &free);
    benchmark::DoNotOptimize(total);
  }
  if (total == ~0ull) state.SkipWithError("no sizes");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepositorySizesNoWait20);

}  // namespace
