// The continuous data's read-back as a point-in-time restore replays it: a
// job's pairs of recorded writes (runs of 1 to 31 sectors at random places,
// as an agent's records come) read run by run into the restore's 16 KB
// buffer, in MB/s beside dd copying the pairs' data files in 16 KB blocks.
// The size in MiB is the argument (BENCH_CDP_MB, default 256; 1024 for the
// full figure).
#include "BenchCdpPairs.h"
#include "BenchConfRoot.h"
#include "BenchTemp.h"

#include "../tests/common/FolderRepository.h"
#include "cow/Scs.h"
#include "cow/ScsReadBack.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "repository/ReplibListMgr.h"
#include "service/Conf.h"
#include "service/Migrate.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kJob = 7;
constexpr DWORD kRunBytes = 16384;
std::string g_folder;

bool Start() {
  static bool started = [] {
    const std::string root = BENCH_MakeTempFolder("bench_cdp_replay");
    if (root.empty()) return false;
    BENCH_RemoveAtExit(root);
    PLAT_S_SetRoot(root.c_str());
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        CONF_S_Init() != 1)
      return false;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    MIGRATE_flAllFilesWereMigrated = 1;
    g_folder = root + "/repository";
    FolderRepository::Get().Register(g_folder);
    mkdir((g_folder + "/JOB7").c_str(), 0700);
    mkdir((g_folder + "/JOB7/ContSnap").c_str(), 0700);
    if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore)
      REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    return SCS_S_InitReadBackPools() == 1;
  }();
  return started;
}

size_t Megabytes() {
  const char* e = getenv("BENCH_CDP_MB");
  const long mb = e ? atol(e) : 256;
  return mb > 0 ? static_cast<size_t>(mb) : 256;
}

std::string Path(INT n, bool control) { return BENCH_CdpPairPath(g_folder, kJob, n, control); }

void BM_ReplayBesideDd(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the root could not be made");
    return;
  }
  const size_t bytes = Megabytes() << 20;
  // Records at random places of a 64 GiB volume.
  const INT pairs = BENCH_MakeCdpPairs(g_folder, kJob, bytes, 134217728ull);
  std::vector<char> buffer(kRunBytes);
  double replay = 0, dd = 0;
  size_t runs = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string files;
    for (INT n = 0; n < pairs; ++n) files += " " + Path(n, false);
    // dd reads the same data files in 16 KB blocks (both from the page cache
    // after the first pass).
    const auto d0 = std::chrono::steady_clock::now();
    if (system(("cat" + files + " | dd of=/dev/null bs=16k status=none").c_str()) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    dd += std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
    state.ResumeTiming();
    const auto r0 = std::chrono::steady_clock::now();
    void* cursor = nullptr;
    runs = read = 0;
    for (;;) {
      SCS_HEADER_CONTROL_def* h = SCS_AllocateHeaderControl(kJob);
      DWORD size = kRunBytes, failed = 0;
      cursor = SCS_S_ReadSequentialDataFromRepositoryBySector(h, cursor, kJob, 0x7FFFFFFFu, buffer.data(), &size,
                                                              &failed);
      SCS_ReleaseHeaderControl(h);
      if (!cursor) break;
      ++runs;
      read += size;
    }
    replay += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(read) / 1e6;
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["replay_MB_s"] = static_cast<double>(read) * n / 1e6 / replay;
  state.counters["dd_MB_s"] = static_cast<double>(bytes) * n / 1e6 / dd;
}
BENCHMARK(BM_ReplayBesideDd)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
