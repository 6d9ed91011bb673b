// The repository file store: 16 KB block appends through "FSI_AIO_MessageQ"
// into 128 MiB megablock files (20 I/O threads, each file flushed at its
// close as a completed megablock is, and again left in the page cache) beside dd writing 128 MiB into the same
// folder (bs=1M conv=fsync), with the ratio; open and close pairs through
// the open-file cache holding 1,000 files, and one placement among 10
// locations.
#include "BenchRepositoryRoot.h"
#include "datamover/FSI.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "jobs/JOB.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiAio.h"
#include "repository/RepDb.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kBlock = 16384;
constexpr DWORD kBlocksPerMegablock = 8192;


std::string g_root;
JOB_RECORD_def g_job = {};

// The server's store in a temporary root with 10 folder locations; false when it cannot start.
bool Started() {
  static bool ok = [] {
    g_root = BENCH_StartRepositoryRoot("bench_rep_fsi_");
    if (g_root.empty()) return false;
    REP_S_SetVolumeSpaceSource(BENCH_HugeVolume);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
    if (!REPLIB_LISTMGR_S_Init() || !REP_FSI_S_Init()) return false;
    for (int i = 0; i < 10; ++i) {
      std::string path = "D:\\loc" + std::to_string(i);
      char mapped[1024];
      PLAT_MapPath(path.c_str(), mapped, sizeof mapped);
      std::filesystem::create_directories(mapped);
      ULONGLONG sectors = (1ull << 40) / 512;
      if (!REPLIB_LISTMGR_S_AddRepositoryPath(path.c_str(), nullptr, static_cast<DWORD>(sectors),
                                              static_cast<DWORD>(sectors >> 32), "", 0, 0, 0))
        return false;
    }
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = 20;
    if (!FSI_AIO_S_Init()) return false;
    g_job.Id = 1;
    return true;
  }();
  return ok;
}

std::atomic<DWORD> g_done{0};
std::atomic<DWORD> g_failed{0};
void OnWrite(DWORD r, void*, DWORD, DWORD, DWORD) {
  if (r) g_failed.fetch_add(1, std::memory_order_relaxed);
  g_done.fetch_add(1, std::memory_order_release);
}

std::string DdCommand() {
  return "dd if=/dev/zero of=" + g_root + "/D/loc0/dd.bin bs=1M count=128 conv=fsync 2>/dev/null";
}

// dd's megabytes per second over one megablock's bytes, measured once (0 when dd fails).
double DdMBps() {
  static const double mbps = [] {
    const auto started = std::chrono::steady_clock::now();
    const bool ok = system(DdCommand().c_str()) == 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return ok && seconds > 0 ? 128.0 / seconds : 0.0;
  }();
  return mbps;
}

void BM_AioMegablockWrites(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the store did not start");
  const double dd = DdMBps();
  std::vector<char> block(kBlock, 'q');
  int megablock = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string name = "REP:/JOB1\\MBLK" + std::to_string(1000 + megablock++) + ".DAT";
    int h = HANDLE_MGR_Open(name.c_str(), _O_CREAT | _O_RDWR | _O_BINARY, 0);
    if (h < 0) return state.SkipWithError("open failed");
    g_done = 0;
    for (DWORD i = 0; i < kBlocksPerMegablock; ++i) {
      auto* m = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_WaitForChunk(FSI_AIO_MsgQ));
      *m = {};
      m->dwType = FSI_AIO_WRITE;
      m->pfnWriteCompletion = OnWrite;
      m->hLock = nullptr;  // as the data mover posts them
      m->dwJobID = 1;
      m->pJob = &g_job;
      m->hFile = h;
      m->dwOffsetLow = FSI_AIO_APPEND;
      m->pBuffer = block.data();
      m->dwSectors = kBlock / 512;
      MSGQ_S_PostWaitingForRoom(FSI_AIO_MsgQ, m);
    }
    while (g_done.load(std::memory_order_acquire) < kBlocksPerMegablock) std::this_thread::yield();
    HANDLE_MGR_Close(h);
    if (state.range(0)) HANDLE_MGR_CloseByName(name.c_str() + 5);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!state.range(0)) REP_FSI_S_CloseAllFilesInRepository("JOB1\\");
  if (g_failed) state.SkipWithError("a write failed");
  const double mbps = state.iterations() * 128.0 / seconds;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock) * kBlocksPerMegablock);
  state.counters["MB/s"] = mbps;
  state.counters["dd MB/s"] = dd;
  state.counters["ratio to dd"] = dd > 0 ? mbps / dd : 0;
}
// 1: each file is closed (and so flushed) as a completed megablock is; 0:
// the files stay open in the page cache, to show the I/O threads alone.
BENCHMARK(BM_AioMegablockWrites)->Arg(1)->Arg(0)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenClosePairsWith1000CachedFiles(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the store did not start");
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    int h = HANDLE_MGR_Open(("REP:/JOB2\\F" + std::to_string(i) + ".TXT").c_str(), _O_CREAT | _O_RDWR | _O_BINARY, 0);
    if (h < 0) return state.SkipWithError("open failed");
    held.push_back(h);
  }
  int i = 0;
  for (auto _ : state) {
    int h = HANDLE_MGR_Open(("REP:/JOB2\\F" + std::to_string(i++ % 1000) + ".TXT").c_str(), _O_RDWR | _O_BINARY, 0);
    HANDLE_MGR_Close(h);
  }
  for (int h : held) HANDLE_MGR_Close(h);
  REP_FSI_S_CloseAllFilesInRepository("JOB2\\");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenClosePairsWith1000CachedFiles);

void BM_PlacementAmong10Locations(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the store did not start");
  char root[REP_FSI_PATH_SIZE], full[REP_FSI_PATH_SIZE];
  for (auto _ : state) {
    DWORD id = 0, exists = 0, found = 0;
    QWORD size = REP_FSI_DEFAULT_RESERVATION;
    M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
    REP_FSI_S_GetFullPath("JOB3\\MBLK0000.DAT", &id, root, sizeof root, full, sizeof full, &exists, 1, &size, &found,
                          nullptr, 0);
    M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
    if (!found) return state.SkipWithError("no location found");
  }
}
BENCHMARK(BM_PlacementAmong10Locations)->Unit(benchmark::kMicrosecond);

}  // namespace
