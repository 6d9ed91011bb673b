// The logical views: the build of both trees from a history of 10,000 and of
// 100,000 catalogued snapshots (full catalogs of 1,000 volumes of 50 agents
// under 20 policies, no share lists), one update of each mode on the large
// tree, and the split of a five-level advanced path (agent, policy, volume,
// view, date) per second. On the shared development machine (load 3 to 10):
// a build of 1.6 s for 10,000 snapshots and 12.2 s for 100,000; 23 ms an
// addition and 24 ms a removal (every job folder of a volume names its
// newest full catalog, so a removal takes about a hundred of them, each
// found by a walk of the tree); 850,000 splits of a five-level path a second.
#include "BenchJobRoot.h"

#include "catalog/CLCache.h"
#include "foundation/Date.h"
#include "security/Security.h"
#include "volumes/FSTree.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr DWORD kStart = 1600000000;

void Record(FILE* f, const std::string& text) {
  char slot[QVDB_RECORD_SIZE];
  CRecord::FillSlot(slot, sizeof slot);
  memcpy(slot, text.data(), std::min(text.size(), sizeof slot - 1));
  slot[text.size()] = ' ';
  fwrite(slot, 1, sizeof slot, f);
}

// Snapshots 1 ... n and their full catalogs n + 1 ... 2n, and one more
// snapshot 2n + 1 whose catalog 2n + 2 the update benchmark adds and removes.
void MakeViewsHistory(const std::string& path, int n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, "6.1.4.000001");
  fwrite(header, 1, sizeof header, f);
  auto snapshot = [&](int id, int catalog, int i) {
    char text[QVDB_RECORD_SIZE];
    snprintf(text, sizeof text,
             "[JOB%d]\nAction ITEM name\t=\tPolicy%d\nCatalog JOB\t=\t%d\n"
             "Class user friendly name\t=\tSignature 0x%x on host%d VolLetter V%d:\nMGR Action Item ID\t=\t%d\n"
             "Start time\t=\t%d\nState\t=\t67\nSub-Type\t=\t1\nType\t=\t1\nVolume ID\t=\t%x\nVolume Type\t=\t3\n",
             id, i % 20, catalog, i % 1000 + 1, i % 50, i % 1000, 1000 + i % 20, kStart + i * 60, i % 1000 + 1);
    Record(f, text);
  };
  for (int i = 1; i <= n + 1; ++i) snapshot(i <= n ? i : 2 * n + 1, i <= n ? n + i : 2 * n + 2, i);
  for (int i = 1; i <= n; ++i) {
    char text[QVDB_RECORD_SIZE];
    snprintf(text, sizeof text, "[JOB%d]\nSnapshot Job\t=\t%d\nState\t=\t67\nSub-Type\t=\t1\nType\t=\t3\n", n + i, i);
    Record(f, text);
  }
  fclose(f);
}

int g_loaded = 0;

void Load(int n) {
  if (g_loaded == n) return;
  Start(0);
  static bool once = [] {
    SECURITY_S_Init();
    AllocateFreeSectrosList();
    AllocateFreeFileInfoBlock();
    return CLCACHE_S_Init() == 1;
  }();
  if (!once) abort();
  const std::string path = g_data + "/views" + std::to_string(n) + ".txt";
  MakeViewsHistory(path, n);
  if (QVDB_ACCESS_pvHistoryDB) QVDB_S_Destroy(QVDB_ACCESS_pvHistoryDB);
  QVDB_ACCESS_pvHistoryDB = QVDB_ACCESS_S_Initialize();
  if (!QVDB_ACCESS_S_FileLoad(QVDB_ACCESS_pvHistoryDB, path.c_str())) abort();
  CLCACHE_S_FreeLogicView();
  g_loaded = n;
}

int Resolve(const char* path) {
  BYTE buffer[CLCACHE_PATH_SIZE] = {};
  strncpy(reinterpret_cast<char*>(buffer), path, sizeof buffer - 1);
  DWORD job = 0;
  BYTE* rest = nullptr;
  int shareRoot = 0, share = 0;
  char agent[CLCACHE_NAME_SIZE], node[CLCACHE_NAME_SIZE];
  return CLCACHE_S_GetStartOfPhisicalPath(buffer, &job, &rest, 4, 0, 0, agent, &shareRoot, node, 0, &share);
}

void BM_BuildViews(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Load(n);
  for (auto _ : state) {
    CLCACHE_S_FreeLogicView();
    if (!Resolve("\\")) state.SkipWithError("the views were not built");
  }
  state.counters["snapshots"] = n;
}
BENCHMARK(BM_BuildViews)->Arg(10000)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Update(benchmark::State& state) {
  const int n = 100000;
  Load(n);
  Resolve("\\");
  const int mode = static_cast<int>(state.range(0));
  CLCACHE_UPDATE_def add{0, static_cast<DWORD>(2 * n + 2), 3, 1, 67, static_cast<DWORD>(2 * n + 1)};
  CLCACHE_UPDATE_def remove = add;
  remove.iMode = 1;
  for (auto _ : state) {
    if (mode == 0) {
      CLCACHE_ApplyUpdate(&add);
      state.PauseTiming();
      CLCACHE_ApplyUpdate(&remove);
      state.ResumeTiming();
    } else {
      state.PauseTiming();
      CLCACHE_ApplyUpdate(&add);
      state.ResumeTiming();
      CLCACHE_ApplyUpdate(&remove);
    }
  }
  state.SetLabel(mode == 0 ? "add a full catalog" : "remove a catalog job");
}
BENCHMARK(BM_Update)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_ResolveAdvancedPath(benchmark::State& state) {
  const int n = 100000;
  Load(n);
  char date[32];
  DATE_CreateDateRestore(kStart + 777 * 60, date);
  const std::string path = "\\host27\\Policy17\\V777_\\all_snapshots\\" + std::string(date) + "\\docs";
  if (!Resolve(path.c_str())) state.SkipWithError("the path did not resolve");
  for (auto _ : state) benchmark::DoNotOptimize(Resolve(path.c_str()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveAdvancedPath);

}  // namespace
