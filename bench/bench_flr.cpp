// File-level access over a catalog written directly (job 40 of snapshot 41,
// volume C: of SRV1 in the logical views), every action on the scan threads:
// directory data of 1,000, 20,000 and 25,000 entries (the time to the first
// reply and to the whole list), and reads of a catalogued file of 1 GiB
// through a file-data reader that fills the bytes from memory, sequential
// 64 KB and random 4 KB: the cost of file-level access itself, without a
// snapshot's repository reads (the end-to-end tests compare those with icat).
// Beside those, sequential 64 KB reads of a large file (QV_BENCH_FLR_FILE_MB
// megabytes, 256 unless set) in a snapshot stored in the repository and
// catalogued by the NTFS reader, as the NTFS end-to-end tests store theirs:
// an mkntfs image filled by ntfscp, its megablock files and block map,
// read through the catalog's own file-data reader with the snapshot-volume
// cache emptied first (cold) and again with it warm, printed beside
// sleuthkit's icat reading the same file from the image in the same run
// (ratio: file-level access over icat). It runs first, in a child process
// and a private root of its own that it removes; it skips when mkntfs,
// ntfscp, fls or icat is missing. "Cold" empties only the snapshot-volume
// cache: the megablock files were just written and stay in the page cache,
// as the image does for icat. On the shared development machine (load
// about 8-12), 256 MiB: cold 1,170-1,330 MB/s, warm 1,115-1,140 MB/s, icat
// 730-840 MB/s (ratio 1.3-1.6; icat's time includes its start).
// Without the repository (load about 17): directory data of 1,000
// entries 6 ms (first reply 6 ms), of 20,000 0.3-0.8 s (first reply
// 0.13-0.4 s), of 25,000 0.5-0.7 s (first reply 0.11-0.15 s); sequential
// 64 KB reads 450 MB/s, random 4 KB reads 5,000-6,700 a second.
#include "BenchTemp.h"

#include "BenchNtfsSnapshot.h"

#include "../tests/common/FolderRepository.h"
#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "catalog/Flr.h"
#include "datamover/ScanThread.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/RepFSI.h"
#include "foundation/SemPool.h"
#include "foundation/SkipList.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "security/Security.h"
#include "service/Conf.h"
#include "service/Migrate.h"
#include "volumes/FSTree.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr QWORD kBigFile = 1ull << 30;

DWORD MemoryReader(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE* to, QWORD at, DWORD length) {
  for (DWORD i = 0; i < length; i += 64) to[i] = static_cast<BYTE>(at + i);
  return length;
}

// The catalog: "d1000" (1,000 files), "d20000" (20,000 files), "d25000"
// (20,000 files and 5,000 directories) and "big" (1 GiB).
bool WriteCatalog(const std::string& folder) {
  mkdir((folder + "/JOB40").c_str(), 0700);
  mkdir((folder + "/JOB40/CATALOG").c_str(), 0700);
  return BENCH_WriteWideCatalog(40, 41, {{"d1000", 1000, 0}, {"d20000", 20000, 0}, {"d25000", 20000, 5000}}, kBigFile);
}

bool Start() {
  static bool started = [] {
    if (BENCH_StartCatalogServer("bench_flr", [](void*, const std::string& folder) { return WriteCatalog(folder); })
            .empty())
      return false;
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(40, 1, 1);
    if (!e || e == CAT_CACHE_UNUSABLE) return false;
    e->psCatalog->pfnReadFile = MemoryReader;
    return true;
  }();
  return started;
}

FS_FILE_INFO_ENTRY_def* Open(const std::string& rest) {
  const std::string path = "\\SRV1\\Daily\\C_\\current_image" + rest;
  return FLR_S_GetNext(reinterpret_cast<const BYTE*>(path.c_str()), nullptr, FLR_PATH_SHARE_ADVANCED, 0, 0, nullptr);
}

// ---------------------------------------------------------------------------
// A large file of a snapshot in the repository, beside icat

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the whole file in 64 KB pieces; the seconds taken, or -1 when a
// read fails or the sum of every 4,096th byte differs from the one given.
double ReadWhole(FS_FILE_INFO_ENTRY_def* fd, QWORD size, const uint64_t* sum) {
  constexpr DWORD kPiece = 65536;
  std::vector<BYTE> buffer(kPiece);
  uint64_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (QWORD at = 0; at < size; at += kPiece) {
    const DWORD want = static_cast<DWORD>(std::min<QWORD>(kPiece, size - at));
    const int got = FLR_S_Read(buffer.data(), fd, static_cast<DWORD>(at), static_cast<DWORD>(at >> 32), want);
    if (got != static_cast<int>(want)) return -1;
    for (DWORD i = 0; i < want; i += 4096) total += buffer[i];
  }
  const double seconds = Seconds(t0);
  return total == *sum ? seconds : -1;
}

// The figures of one run (seconds), or why it could not be measured.
struct SnapshotFigures {
  double cold, warm, icat;
  char why[120];
};

SnapshotFigures MeasureSnapshotFile(QWORD size) {
  SnapshotFigures f{};
  auto fail = [&f](const std::string& why) {
    snprintf(f.why, sizeof f.why, "%s", why.c_str());
    return f;
  };
  SnapshotFile env;
  const std::string why = env.Make(size);
  if (!why.empty()) return fail(why);
  FS_FILE_INFO_ENTRY_def* fd = env.Open();
  if (!fd || fd->qwFileRealSize != size) {
    if (fd) FLR_S_CloseFD(fd);
    return fail("the file does not open through its snapshot path");
  }
  const uint64_t sum = env.SourceSum();
  FSI_S_ClearCache();
  f.cold = ReadWhole(fd, size, &sum);
  f.warm = ReadWhole(fd, size, &sum);
  FLR_S_CloseFD(fd);
  if (f.cold < 0 || f.warm < 0) return fail("a read failed or gave other bytes");
  const std::string address = env.Address();
  const auto t0 = std::chrono::steady_clock::now();
  if (address.empty() || Sh("icat " + env.image + " " + address + " > /dev/null") != 0) return fail("icat failed");
  f.icat = Seconds(t0);
  return f;
}

// The data mover's fixture sets the process's modules up and down in a way
// the catalog of the benchmarks below does not come back from: it runs in a
// child of its own, forked while this process has no other thread (this
// benchmark is registered first).
void BM_SnapshotFileBesideIcat(benchmark::State& state) {
  for (const char* tool : {"mkntfs", "ntfscp", "fls", "icat"})
    if (!HaveTool(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  QWORD megabytes = 256;
  if (const char* v = getenv("QV_BENCH_FLR_FILE_MB")) megabytes = std::max<QWORD>(1, strtoull(v, nullptr, 10));
  const QWORD size = megabytes << 20;
  SnapshotFigures f{};
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      const SnapshotFigures mine = MeasureSnapshotFile(size);
      const ssize_t written = write(pipeFds[1], &mine, sizeof mine);
      _exit(written == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    close(pipeFds[1]);
    const ssize_t got = child > 0 ? read(pipeFds[0], &f, sizeof f) : -1;
    close(pipeFds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof f)) snprintf(f.why, sizeof f.why, "%s", "the measuring child failed");
    if (f.why[0]) {
      state.SkipWithError(f.why);
      return;
    }
  }
  const double mb = static_cast<double>(size) / 1e6;
  state.counters["file_MB"] = mb;
  state.counters["cold_MBps"] = mb / f.cold;
  state.counters["warm_MBps"] = mb / f.warm;
  state.counters["icat_MBps"] = mb / f.icat;
  state.counters["cold_ratio"] = f.icat / f.cold;
  state.counters["warm_ratio"] = f.icat / f.warm;
}
// First: it sets up and removes its own environment before the others start theirs.
BENCHMARK(BM_SnapshotFileBesideIcat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectoryData(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog could not be made");
    return;
  }
  const std::string name = "\\d" + std::to_string(state.range(0));
  double first = 0, entries = 0;
  for (auto _ : state) {
    FS_FILE_INFO_ENTRY_def* dir = Open(name);
    if (!dir) {
      state.SkipWithError("the directory does not open");
      return;
    }
    FLR_DIR_DATA_def data{};
    const auto t0 = std::chrono::steady_clock::now();
    FLR_S_GetDirectoryData(dir, &data);
    first += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (DWORD before = 0; before != data.dwCount;) {
      before = data.dwCount;
      FLR_S_GetDirectoryData(dir, &data);
    }
    entries = data.dwCount;
    FLR_S_CloseFD(dir);
  }
  state.counters["first_reply_ms"] = first / static_cast<double>(state.iterations());
  state.counters["entries"] = entries;
}
BENCHMARK(BM_DirectoryData)->Arg(1000)->Arg(20000)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog could not be made");
    return;
  }
  FS_FILE_INFO_ENTRY_def* big = Open("\\big");
  if (!big) {
    state.SkipWithError("the file does not open");
    return;
  }
  const DWORD length = static_cast<DWORD>(state.range(0));
  const bool random = state.range(1) != 0;
  std::vector<BYTE> buffer(length);
  std::mt19937_64 draw(3);
  QWORD at = 0;
  for (auto _ : state) {
    if (random) at = draw() % (kBigFile - length);
    const int got = FLR_S_Read(buffer.data(), big, static_cast<DWORD>(at), static_cast<DWORD>(at >> 32), length);
    if (got != static_cast<int>(length)) {
      state.SkipWithError("a read failed");
      break;
    }
    if (!random) at = (at + length) % kBigFile;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  state.SetItemsProcessed(state.iterations());
  FLR_S_CloseFD(big);
}
BENCHMARK(BM_Read)->Args({65536, 0})->Args({4096, 1})->UseRealTime();

}  // namespace
