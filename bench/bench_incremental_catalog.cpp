// Incremental catalogs beside the full catalog of the same volume: an mkntfs
// image filled by the NTFS tests' helper over libntfs-3g with directories of
// 1,000 small files (QV_BENCH_INC_BASE_FILES, 100,000 unless set) is stored
// as a full snapshot and catalogued by the job manager's catalog job (the
// reference, beside sleuthkit's "fls -r" on the image from the same run);
// then three incremental snapshots of the chain add 1,000, 10,000 and
// 100,000 files in new directories, each stored with only the blocks that
// differ from the previous generation as its own (the rest pointing into
// the previous snapshot, as an incremental snapshot's block map does), and
// each is catalogued by the catalog job as a new version of the same
// catalog. Printed per size: the job's time, the full catalog's time and
// their ratio, fls's time, the MFT records the changes scan re-read (the
// forest's peak descriptor count) and the image's file count. Everything
// lives in the benchmark's own temporary root. Skips with a message when
// mkntfs, fls or the helper is missing.
#include "BenchTemp.h"

#include "common/QuietShell.h"
#include "datamover/DataMoverFixture.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogIncrement.h"
#include "catalog/CatalogInfo.h"
#include "datamover/DmCatalog.h"
#include "datamover/ScanThread.h"
#include "filesystems/NtfsChanges.h"
#include "foundation/SkipList.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationAssignment.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace datamover_test;

constexpr DWORD kPerDirectory = 1000;
constexpr DWORD kTime = 1700000000;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

DWORD BaseFiles() {
  const char* text = getenv("QV_BENCH_INC_BASE_FILES");
  const long n = text ? atol(text) : 0;
  return n >= static_cast<long>(kPerDirectory) ? static_cast<DWORD>(n) : 100000u;
}

// The figures of one size.
struct Figures {
  DWORD dwChanged = 0;       // files added by the increment
  double dSeconds = 0;       // the incremental catalog job
  QWORD qwPeakForest = 0;    // descriptors of its changes forest
  QWORD qwOwnBlocks = 0;     // blocks the incremental snapshot holds itself
};

// The data mover's fixture on a private root, with the catalog job running
// on the data mover's thread and a scan thread.
class Chain : public DataMoverTest {
 public:
  void TestBody() override {}

  std::string Start() {
    SetUp();
    if (HasFatalFailure()) return "the fixture did not start";
    set = true;
    StartThreads();
    if (HasFatalFailure()) return "the repository threads did not start";
    if (SKIP_LIST_S_Init() != 1 || CATALOG_S_Init() != 1 || CAT_CACHE_S_Init() != 1 ||
        JOB_LOCATION_ASSIGNMENT_S_Init() != 1 || SCAN_THREAD_S_Init() != 1 || DM_S_Init() != 1)
      return "a module did not start";
    threads = true;
    CATALOG_pfnPingJob = nullptr;
    JOB_dwCounter = 600;
    return "";
  }
  ~Chain() override {
    if (threads) {
      DM_S_Stop();
      SCAN_THREAD_S_Stop();
      CAT_CACHE_S_Flush();
    }
    if (set) TearDown();
  }

  std::string Image() { return root / "ntfs.img"; }
  std::string Previous() { return root / "previous.img"; }
  // Adds `files` files in new directories of 1,000 after the `made` ones.
  bool Fill(DWORD made, DWORD files) {
#ifdef NTFS_FIXTURE_PROGRAM
    const std::string h = std::string(NTFS_FIXTURE_PROGRAM) + " " + Image();
    const std::string fill = "for d in $(seq " + std::to_string(made / kPerDirectory) + " " +
                             std::to_string((made + files) / kPerDirectory - 1) + "); do " + h + " mkdir /d$d && " + h +
                             " files /d$d f " + std::to_string(kPerDirectory) + " || exit 1; done";
    return Sh("sh -c '" + fill + "'") == 0;
#else
    (void)made;
    (void)files;
    return false;
#endif
  }
  // Stores the image as snapshot dwJob: its megablock files hold the whole
  // image; its map names as its own only the blocks that differ from the
  // previous generation (every block for a full snapshot) and points the
  // others into snapshot dwBase. The blocks it holds itself, or -1.
  long long Store(DWORD dwJob, DWORD dwBase) {
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob);
    const QWORD blocks = sectors / 32;
    std::ifstream now(Image(), std::ios::binary), before;
    if (dwBase) before.open(Previous(), std::ios::binary);
    std::vector<char> a(kBlock), b(kBlock);
    long long own = 0;
    for (QWORD m = 0; m * kBlocksInMegablock < blocks; ++m) {
      char name[32];
      snprintf(name, sizeof name, "MBLK%04X.DAT", static_cast<unsigned>(m));
      const unsigned mib = kBlocksInMegablock * kBlock >> 20;
      if (Sh("dd if=" + Image() + " of=" + JobFile(dwJob, name) + " bs=1M skip=" + std::to_string(m * mib) +
             " count=" + std::to_string(mib) + " conv=sparse status=none") != 0)
        return -1;
      const QWORD first = m * kBlocksInMegablock;
      const DWORD count = static_cast<DWORD>(std::min<QWORD>(kBlocksInMegablock, blocks - first));
      std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(count);
      int mine = 0;
      for (DWORD i = 0; i < count; ++i) {
        bool same = false;
        if (dwBase) {
          now.read(a.data(), kBlock);
          before.read(b.data(), kBlock);
          same = now && before && memcmp(a.data(), b.data(), kBlock) == 0;
        }
        entries[i] = {i * 32, same ? dwBase : dwJob, 0xFF};
        mine += same ? 0 : 1;
      }
      if (VCMLIB_S_SetBlocksControlData(&h, first, count, entries.data()) != 1 ||
          (mine && VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, static_cast<DWORD>(m), mine) != 1))
        return -1;
      own += mine;
    }
    const bool ok = VCMLIB_S_FlushVolumeControlData(&h, 1) == 1 &&
                    history.Record(dwJob, {{"Type", "1"},
                                           {"Sub-Type", std::to_string(dwBase ? JOB_SUB_TYPE_INCREMENTAL : JOB_SUB_TYPE_FULL)},
                                           {"State", std::to_string(JOB_STATE_COMPLETED)},
                                           {"Volume Type", std::to_string(VMDB_VOLUME_TYPE_NTFS)},
                                           {"Volume ID", "11"},
                                           {"Volume Length", std::to_string(sectors - 1)},
                                           {"Base Job", std::to_string(dwBase)},
                                           {"Start time", std::to_string(kTime + dwJob)},
                                           {"MGR Action Item ID", "5"}}) == 1;
    return ok ? own : -1;
  }
  // The catalog job of the snapshot, run to its end: its ID and seconds
  // (negative when it did not complete as that sub-type).
  double Catalogue(DWORD dwSnapshot, INT iSubType, DWORD* pdwCatalog) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    *pdwCatalog = JOB_dwCounter;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    const std::string text = "JOB" + std::to_string(dwSnapshot);
    const auto t0 = std::chrono::steady_clock::now();
    if (JOB_S_Add(JOB_TYPE_CATALOG, text.c_str(), nullptr, 1, nullptr) != 1) return -1;
    for (bool active = true; active;) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      active = JOB_S_GetActiveJobByID(*pdwCatalog) != nullptr;
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      if (active) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = Since(t0);
    const bool done = history.Get(*pdwCatalog, "State") == std::to_string(JOB_STATE_COMPLETED) &&
                      history.Get(*pdwCatalog, "Sub-Type") == std::to_string(iSubType);
    return done ? seconds : -1;
  }
  // The descriptors the changes scan of the snapshot puts in its forest,
  // over the chain's catalog (its state after the merge: the scan only
  // reads it).
  QWORD ForestOf(DWORD dwSnapshot, DWORD dwCatalog, DWORD dwIncrementJob) {
    int error = 0;
    CatalogInfo* c = DM_CATALOG_OpenCatalog(dwCatalog, &error);
    if (!c) return 0;
    QWORD count = 0;
    if (ISORG_FOREST_def* forest = ISORG_S_CreateForest()) {
      c->dwCatalogedJobID = dwSnapshot;
      c->dwCurrentJobID = dwIncrementJob;  // its "SecLUT.txt" written again
      if (NTFSCreateChangesForest(dwSnapshot, forest, c) == 1) count = forest->dwCount;
      ISORG_S_FreeForest(forest);
    }
    CATALOG_S_Close(c, 1, 1, 0);
    MEM_S_FreeChunk(&CATALOG_sInfoPool, c);
    return count;
  }

  QWORD sectors = 0;
  bool set = false, threads = false;
};

void BM_IncrementalCatalogBesideFull(benchmark::State& state) {
  const std::string missing = BENCH_MissingTool({"mkntfs", "fls"});
  if (!missing.empty()) {
    state.SkipWithError((missing + " is not installed").c_str());
    return;
  }
#ifndef NTFS_FIXTURE_PROGRAM
  state.SkipWithError("the NTFS tests' helper (libntfs-3g) was not built");
  return;
#endif
  const DWORD base = BaseFiles();
  const DWORD sizes[] = {1000, 10000, 100000};
  Figures figures[3];
  double full = 0, fls = 0, make = 0;
  for (auto _ : state) {
    Chain chain;
    const std::string why = chain.Start();
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    // About 4 KB of MFT, index and room per file; the image is sparse.
    const QWORD files = base + sizes[0] + sizes[1] + sizes[2];
    chain.sectors = ((files * 4096 + (256ull << 20)) / kBlock + 1) * (kBlock / 512);
    const auto t0 = std::chrono::steady_clock::now();
    if (Sh("truncate -s " + std::to_string(chain.sectors * 512) + " " + chain.Image() + " && mkntfs -F -f -q -c 4096 " +
           chain.Image()) != 0 ||
        !chain.Fill(0, base)) {
      state.SkipWithError("the image could not be made");
      return;
    }
    make = Since(t0);
    DWORD snapshot = 5, catalog = 0;
    if (chain.Store(snapshot, 0) < 0) {
      state.SkipWithError("the full snapshot could not be stored");
      return;
    }
    Sh("fls -r " + chain.Image());  // both from the page cache
    full = chain.Catalogue(snapshot, JOB_SUB_TYPE_FULL, &catalog);
    const DWORD chainCatalog = catalog;
    auto f0 = std::chrono::steady_clock::now();
    Sh("fls -r " + chain.Image());
    fls = Since(f0);
    if (full < 0) {
      state.SkipWithError("the full catalog job failed");
      return;
    }
    DWORD made = base;
    for (int i = 0; i < 3; ++i) {
      if (Sh("cp --sparse=always " + chain.Image() + " " + chain.Previous()) != 0 || !chain.Fill(made, sizes[i])) {
        state.SkipWithError("the changes could not be made");
        return;
      }
      made += sizes[i];
      const long long own = chain.Store(snapshot + 1, snapshot);
      if (own < 0) {
        state.SkipWithError("the incremental snapshot could not be stored");
        return;
      }
      ++snapshot;
      figures[i].dwChanged = sizes[i];
      figures[i].qwOwnBlocks = static_cast<QWORD>(own);
      figures[i].dSeconds = chain.Catalogue(snapshot, JOB_SUB_TYPE_INCREMENTAL, &catalog);
      if (figures[i].dSeconds < 0) {
        state.SkipWithError("an incremental catalog job did not complete as one");
        return;
      }
      figures[i].qwPeakForest = chain.ForestOf(snapshot, chainCatalog, catalog);
    }
  }
  state.counters["base_files"] = base;
  state.counters["image_make_s"] = make;
  state.counters["full_s"] = full;
  state.counters["fls_s"] = fls;
  for (const Figures& f : figures) {
    const std::string k = std::to_string(f.dwChanged);
    state.counters["inc" + k + "_s"] = f.dSeconds;
    state.counters["inc" + k + "_over_full"] = f.dSeconds / full;
    state.counters["inc" + k + "_forest_fd"] = static_cast<double>(f.qwPeakForest);
    state.counters["inc" + k + "_own_blocks"] = static_cast<double>(f.qwOwnBlocks);
  }
}
BENCHMARK(BM_IncrementalCatalogBesideFull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The two generations of a volume of 10,000 files (ten directories of
// 1,000, a file of the first linked into the second): generation 2 adds 200
// files to one directory and deletes 100 of another, leaving the linked file
// alone. Printed: the incremental catalog of generation 2 beside the full
// catalog of generation 1 and fls -r on the image, the blocks the
// incremental snapshot holds itself and its forest's descriptors.
void BM_TwoGenerationsOfTenThousandFiles(benchmark::State& state) {
  const std::string missing = BENCH_MissingTool({"mkntfs", "fls"});
  if (!missing.empty()) {
    state.SkipWithError((missing + " is not installed").c_str());
    return;
  }
#ifndef NTFS_FIXTURE_PROGRAM
  state.SkipWithError("the NTFS tests' helper (libntfs-3g) was not built");
  return;
#else
  constexpr DWORD kFiles = 10000;
  double full = 0, fls = 0, inc = 0;
  long long own = 0;
  QWORD forest = 0;
  for (auto _ : state) {
    Chain chain;
    const std::string why = chain.Start();
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    chain.sectors = ((kFiles * 4096 + (256ull << 20)) / kBlock + 1) * (kBlock / 512);
    const std::string h = std::string(NTFS_FIXTURE_PROGRAM) + " " + chain.Image();
    if (Sh("truncate -s " + std::to_string(chain.sectors * 512) + " " + chain.Image() + " && mkntfs -F -f -q -c 4096 " +
           chain.Image()) != 0 ||
        !chain.Fill(0, kFiles) || Sh(h + " link /d0/f7 /d1 linked") != 0) {
      state.SkipWithError("the image could not be made");
      return;
    }
    DWORD catalog = 0;
    if (chain.Store(5, 0) < 0) {
      state.SkipWithError("the full snapshot could not be stored");
      return;
    }
    Sh("fls -r " + chain.Image());  // both from the page cache
    full = chain.Catalogue(5, JOB_SUB_TYPE_FULL, &catalog);
    const DWORD chainCatalog = catalog;
    const auto f0 = std::chrono::steady_clock::now();
    Sh("fls -r " + chain.Image());
    fls = Since(f0);
    if (full < 0) {
      state.SkipWithError("the full catalog job failed");
      return;
    }
    if (Sh("cp --sparse=always " + chain.Image() + " " + chain.Previous()) != 0 ||
        Sh(h + " files /d2 n 200") != 0 ||
        Sh("sh -c 'for i in $(seq 100 199); do " + h + " delete /d3/f$i || exit 1; done'") != 0) {
      state.SkipWithError("the changes could not be made");
      return;
    }
    own = chain.Store(6, 5);
    if (own < 0) {
      state.SkipWithError("the incremental snapshot could not be stored");
      return;
    }
    inc = chain.Catalogue(6, JOB_SUB_TYPE_INCREMENTAL, &catalog);
    if (inc < 0) {
      state.SkipWithError("the incremental catalog job did not complete as one");
      return;
    }
    forest = chain.ForestOf(6, chainCatalog, catalog);
  }
  state.counters["files"] = kFiles;
  state.counters["full_s"] = full;
  state.counters["fls_s"] = fls;
  state.counters["inc300_s"] = inc;
  state.counters["inc300_over_full"] = inc / full;
  state.counters["inc300_over_fls"] = inc / fls;
  state.counters["inc300_own_blocks"] = static_cast<double>(own);
  state.counters["inc300_forest_fd"] = static_cast<double>(forest);
#endif
}
BENCHMARK(BM_TwoGenerationsOfTenThousandFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
