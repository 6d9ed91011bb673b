// The continuous data's read-back as a point-in-time restore replays it: a
// job's pairs of recorded writes (runs of 1 to 31 sectors at random places,
// as an agent's records come) read run by run into the restore's 16 KB
// buffer, in MB/s beside dd copying the pairs' data files in 16 KB blocks.
// The size in MiB is the argument (BENCH_CDP_MB, default 256; 1024 for the
// full figure).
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
#include <random>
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

std::string Path(INT n, bool control) {
  char name[MAX_PATH];
  SCS_S_DataFileName(name, sizeof name, kJob, n, control);
  std::string p = name;
  for (char& c : p)
    if (c == '\\') c = '/';
  return g_folder + "/" + p;
}

// Pairs of the given size: records of 1 to 31 sectors at random places of a
// 64 GiB volume, their times rising; a new pair past the pair limit.
INT MakePairs(size_t bytes) {
  std::mt19937_64 rng(5);
  std::vector<char> sector(512);
  INT n = 0;
  FILE* dat = fopen(Path(n, false).c_str(), "wb");
  FILE* ctl = fopen(Path(n, true).c_str(), "wb");
  size_t inPair = 0;
  DWORD time = 0;
  for (size_t done = 0; done < bytes && dat && ctl;) {
    const DWORD count = 1 + static_cast<DWORD>(rng() % 31);
    if (inPair + 524ull * count > SCS_DATA_FILE_LIMIT) {
      fclose(dat);
      fclose(ctl);
      ++n;
      dat = fopen(Path(n, false).c_str(), "wb");
      ctl = fopen(Path(n, true).c_str(), "wb");
      inPair = 0;
    }
    const QWORD first = rng() % (134217728ull - 32);
    time += 2;
    for (DWORD k = 0; k < count; ++k) {
      for (size_t i = 0; i < sector.size(); i += 8) {
        const QWORD x = rng();
        memcpy(&sector[i], &x, 8);
      }
      CONT_SNAP_CTL_ENTRY_def e{time, first + k};
      fwrite(sector.data(), 1, sector.size(), dat);
      fwrite(&e, 1, sizeof e, ctl);
    }
    inPair += 512ull * count;
    done += 512ull * count;
  }
  if (dat) fclose(dat);
  if (ctl) fclose(ctl);
  return n + 1;
}

void BM_ReplayBesideDd(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the root could not be made");
    return;
  }
  const size_t bytes = Megabytes() << 20;
  const INT pairs = MakePairs(bytes);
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
