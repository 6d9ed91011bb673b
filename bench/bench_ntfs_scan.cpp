// The full catalog scan of an NTFS volume: files per second of the walk from
// the root (every directory's index and every file's record), beside
// sleuthkit's "fls -r" listing the same image, from the same run and the same
// page cache ("ratio" is the scan's speed over fls's). Two mkntfs images on
// server image disks, filled by the NTFS tests' helper over libntfs-3g with
// directories of 1,000 small files: 100,000 files, and 1,000,000 (or the
// count in QV_BENCH_NTFS_SCAN_LARGE_FILES: making the large image takes some
// minutes). The images are sparse files in the benchmark's own temporary
// folder. Also printed: the peak number of live file descriptors during the
// scans and the time spent locating records.
// Skips (with a message) when mkntfs, fls or the helper is missing.
#include "BenchTemp.h"
#include "catalog/CatalogInfo.h"
#include "filesystems/Ntfs.h"
#include "filesystems/NtfsScan.h"
#include "filesystems/NtfsInternal.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SFile.h"
#include "platform/Root.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

#include "../tests/volumes/VmdbBuild.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr DWORD kPerDirectory = 1000;

int Sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

DWORD LargeCount() {
  const char* text = getenv("QV_BENCH_NTFS_SCAN_LARGE_FILES");
  const long n = text ? atol(text) : 0;
  return n >= static_cast<long>(kPerDirectory) ? static_cast<DWORD>(n) : 1000000u;
}

// The modules the volume layer needs, started once.
struct Modules {
  std::string root, error;
  Modules() {
    const std::string missing = BENCH_MissingTool({"mkntfs", "fls"});
    if (!missing.empty()) {
      error = missing + " is not installed";
      return;
    }
#ifndef NTFS_FIXTURE_PROGRAM
    error = "the NTFS tests' helper (libntfs-3g) was not built";
    return;
#endif
    root = BENCH_MakeServerRoot("qvbench-ntfs-scan-");
    if (root.empty()) {
      error = "no temporary folder";
      return;
    }
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        MSGQPRIORITY_S_Init() != 1 || VM_S_Init() != 1) {
      error = "the modules did not start";
      return;
    }
    SFILE_S_Init();
    GEN_flInitializationStageCompleted = 1;
    if (FSWINDOWS_S_Init() != 1 || DC_S_Init() != 1 || FSInitialize() != 1) error = "the volume layer did not start";
    vmdb_build::Reset();
  }
  static Modules& Shared() {
    static Modules m;
    return m;
  }
};

// One image of that many files on disk number `disk`, entered as a volume.
struct ScanImage {
  std::string image, error;
  FS_VOLUME_INFO_def* v = nullptr;
  DWORD dwFiles;
  double dMakeSeconds = 0;

  ScanImage(DWORD disk, DWORD files) : dwFiles(files) {
    Modules& m = Modules::Shared();
    if (!m.error.empty()) {
      error = m.error;
      return;
    }
#ifdef NTFS_FIXTURE_PROGRAM
    // About 1.3 KB of MFT and index per file; the image is sparse.
    const QWORD sectors = ((static_cast<QWORD>(files) * 4096 + (512ull << 20)) / 512 + 2047) / 2048 * 2048;
    image = m.root + "/disks/PHYSICALDRIVE" + std::to_string(disk);
    const auto start = std::chrono::steady_clock::now();
    if (Sh("truncate -s " + std::to_string(sectors * 512) + " " + image + " && mkntfs -F -f -q -c 4096 " + image)) {
      error = "mkntfs failed";
      return;
    }
    const std::string h = std::string(NTFS_FIXTURE_PROGRAM) + " " + image;
    const DWORD directories = files / kPerDirectory;
    const std::string fill = "for d in $(seq 0 " + std::to_string(directories - 1) + "); do " + h + " mkdir /d$d && " +
                             h + " files /d$d f " + std::to_string(kPerDirectory) + " || exit 1; done";
    if (Sh("sh -c '" + fill + "'")) {
      error = "the helper could not fill the image";
      return;
    }
    dMakeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    using namespace vmdb_build;
    VMDB_DISK* d = Disk(disk, 0x1234 + disk, sectors);
    VMDB_VOLUME* vol = Volume(0x9abc + disk, sectors, VMDB_VOLUME_TYPE_NTFS);
    Partition(Component(vol, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
    if (!FS_AddPhysicalVolume(vol, nullptr) || !(v = GetPVolumeInfoByVMVolume(vol)))
      error = "the volume was not entered";
    else if (NTFSInitVolumeInfo(v) != 1)
      error = "the reader did not take the volume";
#else
    (void)disk;
#endif
  }
};

// Counts what the catalog is handed: the files of each finished directory
// and the directories.
struct Counter {
  QWORD qwEntries = 0;
  CATALOG_SCAN_OBSERVER_def observer{&Counter::On, this};
  static int On(void* context, int kind, CatalogInfo*, FS_FILE_INFO_ENTRY_def* fd) {
    auto* c = static_cast<Counter*>(context);
    if (kind == CATALOG_SCAN_DIR) ++c->qwEntries;
    if (kind == CATALOG_SCAN_DIR_END)
      for (const FS_FILE_INFO_ENTRY_def* f = fd->psNextFile; f; f = f->psNextFile) ++c->qwEntries;
    return 1;
  }
};

// One full scan; the entries catalogued, 0 on failure.
QWORD Scan(FS_VOLUME_INFO_def* v, QWORD* pqwLocateMs) {
  CatalogInfo cat;
  memset(&cat, 0, sizeof cat);
  snprintf(cat.szPath, sizeof cat.szPath, "CATBENCH");
  cat.dwJobID = cat.dwCatalogedJobID = 1;
  Counter counter;
  cat.psObserver = &counter.observer;
  const int ok = ScanMFT(NTFS_ROOT_RECORD, v, 0, &cat);
  *pqwLocateMs = NtfsOf(v)->qwLocateMilliseconds;
  if (v->psRootDirectory) {
    RemoveBranch(v->psRootDirectory);
    FreeFileInfoEntry(v->psRootDirectory);
  }
  v->psRootDirectory = v->psSecurityFile = nullptr;
  return ok && !cat.iErrorMark ? counter.qwEntries : 0;
}

double SecondsOfFls(const ScanImage& s) {
  const auto start = std::chrono::steady_clock::now();
  Sh("fls -r " + s.image + " > /dev/null");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunScan(benchmark::State& state, ScanImage& s) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  QWORD locate = 0;
  SecondsOfFls(s);  // both from the page cache
  const QWORD expected = Scan(s.v, &locate);
  if (expected < s.dwFiles) {
    state.SkipWithError("the scan did not catalogue every file");
    return;
  }
  double scan = 0, fls = 0;
  QWORD locateMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Scan(s.v, &locate));
    scan += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    locateMs += locate;
    state.PauseTiming();
    fls += SecondsOfFls(s);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(expected);
  state.counters["scan_files_s"] = static_cast<double>(expected) * n / scan;
  state.counters["fls_files_s"] = static_cast<double>(expected) * n / fls;
  state.counters["ratio"] = fls / scan;
  state.counters["peak_live_fd"] = static_cast<double>(NTFS_S_PeakLiveDescriptors());
  state.counters["locate_ms"] = static_cast<double>(locateMs) / n;
  state.counters["make_s"] = s.dMakeSeconds;
}

void BM_NtfsScan100kBesideFls(benchmark::State& state) {
  static ScanImage s(0, 100000);
  RunScan(state, s);
}
BENCHMARK(BM_NtfsScan100kBesideFls)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NtfsScanLargeBesideFls(benchmark::State& state) {
  static ScanImage s(1, LargeCount() / kPerDirectory * kPerDirectory);
  RunScan(state, s);
}
BENCHMARK(BM_NtfsScanLargeBesideFls)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
