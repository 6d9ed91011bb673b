// The basic search over the history view of a catalog written directly (job
// 40 of snapshot 41, volume C: of SRV1 in the logical views), every find on
// the scan threads: hits a second of "*" over QV_BENCH_SEARCH_FILES files
// (20,000 unless set; 100,000 is the figure to compare) in folders of 1,000,
// printed beside sleuthkit's "fls -r" listing an mkntfs image of the same
// tree (made by the NTFS tests' helper) in the same run ("ratio": the
// search's hits a second over fls's entries a second); the time from a
// cancel to the scan's end; and the second phase for a file present in all
// of 1,000 snapshots (999 versions without changes appended to the catalog).
// The image part skips when mkntfs, fls or the helper is missing. On the
// shared development machine (load about 47): 100,000 files, 1,716 hits a
// second beside fls's 78,000 entries a second (ratio 0.022; 5,000 files:
// 3,200 against 11,700, fls's start dominating); a cancel ends the scan in
// 1.6 ms; the second phase over 1,000 snapshots 270 ms (1,000 lines).
#include "BenchCatalogServer.h"
#include "BenchTemp.h"

#include "../tests/common/FolderRepository.h"
#include "admin/BasicSearch.h"
#include "admin/KzCli.h"
#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/Flr.h"
#include "datamover/ScanThread.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kTime = BENCH_kSnapshotTime;
constexpr DWORD kPerFolder = 1000;
constexpr DWORD kSnapshots = 1000;

DWORD Files() {
  const char* v = getenv("QV_BENCH_SEARCH_FILES");
  const long n = v ? strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<DWORD>(n) : 20000;
}

int Sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

FS_FILE_INFO_ENTRY_def* Fd(const std::string& name, bool dir, QWORD inode, FS_FILE_INFO_ENTRY_def* parent) {
  return BENCH_CatalogEntry(name, dir, inode, parent, static_cast<INT>(kTime - 1000));
}

// Folders "d0", "d1", ... of kPerFolder files "f0" ... each; then versions
// 2 to kSnapshots of snapshots 42 onwards (catalog jobs from 2001) that
// change nothing.
bool WriteCatalog(void* db, const std::string& folder, DWORD dwFiles) {
  mkdir((folder + "/JOB40").c_str(), 0700);
  mkdir((folder + "/JOB40/CATALOG").c_str(), 0700);
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, 40, CATALOG_VOLUME_NTFS, 1, 0, kTime, 41)) return false;
  QWORD inode = 100;
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5, nullptr);
  std::vector<FS_FILE_INFO_ENTRY_def*> all{root};
  FS_FILE_INFO_ENTRY_def* lastDir = nullptr;
  for (DWORD d = 0; d * kPerFolder < dwFiles; ++d) {
    FS_FILE_INFO_ENTRY_def* dir = Fd("d" + std::to_string(d), true, inode++, root);
    all.push_back(dir);
    (lastDir ? lastDir->psNextDir : root->psSubDir) = dir;
    lastDir = dir;
    FS_FILE_INFO_ENTRY_def* lastFile = nullptr;
    for (DWORD i = 0; i < kPerFolder && d * kPerFolder + i < dwFiles; ++i) {
      FS_FILE_INFO_ENTRY_def* f = Fd("f" + std::to_string(i), false, inode++, dir);
      all.push_back(f);
      (lastFile ? lastFile->psNextFile : dir->psNextFile) = f;
      lastFile = f;
    }
  }
  bool ok = CATALOG_S_OnScanDir(&c, root) == 1;
  for (FS_FILE_INFO_ENTRY_def* d = root->psSubDir; ok && d; d = d->psNextDir)
    ok = CATALOG_S_OnScanDir(&c, d) == 1 && CATALOG_S_OnScanDirEnd(&c, d) == 1;
  ok = ok && CATALOG_S_OnScanDirEnd(&c, root) == 1 && CATALOG_S_SaveRootDir(&c, root) == 1;
  for (DWORD v = 1; ok && v < kSnapshots; ++v) {
    const DWORD snapshot = 41 + v, job = 2000 + v, time = kTime + v * 3600;
    ok = BENCH_HistoryRecord(db, snapshot,
                             {{"Type", "1"}, {"State", "67"}, {"Start time", std::to_string(time)},
                              {"Catalog JOB", std::to_string(job)}}) &&
         BENCH_HistoryRecord(db, job,
                             {{"Type", "3"}, {"Sub-Type", "2"}, {"State", "67"}, {"Snapshot Job", std::to_string(snapshot)}});
    CATALOG_INCREMENT_ENTRY_def e{};
    e.dwCatalogJobID.set(job);
    e.dwSnapshotJobID.set(snapshot);
    e.dwSnapshotTime.set(time);
    e.flChanges.set(0);
    e.flFull.set(0);
    ok = ok && HANDLE_MGR_lseek(c.iIncrementsHandle, 0, 2) >= 64 &&
         HANDLE_MGR_write(c.iIncrementsHandle, &e, sizeof e) == static_cast<int>(sizeof e);
  }
  c.dwIncCount = kSnapshots;
  ok = CATALOG_S_Close(&c, 1, 1, 1) == 1 && ok;
  for (FS_FILE_INFO_ENTRY_def* fd : all) FreeFileInfoEntry(fd);
  return ok;
}

std::string g_root;

bool Start() {
  static bool started = [] {
    g_root = BENCH_StartCatalogServer("bench_search", [](void* db, const std::string& folder) {
      return WriteCatalog(db, folder, Files());
    });
    if (g_root.empty()) return false;
    if (!InitJavaClientInfo() || !BASIC_SEARCH_S_Init()) return false;
    return true;
  }();
  return started;
}

// A session of its own for each run.
JavaClientInfo* Session() {
  static WORD port = 1000;
  return AddNewJavaClientInfo(0x0100007F, ++port, 1);
}

std::string Status(JavaClientInfo* s) {
  char text[600];
  BASIC_SEARCH_S_GetUpdates(s, text, sizeof text);
  return text;
}

bool WaitEnd(JavaClientInfo* s) {
  while (BASIC_SEARCH_S_IsRunning(s) || Status(s)[0] == '\t' || Status(s).rfind("1\t", 0) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return true;
}

const std::string kHistory = "\\\\SRV1\\Daily\\C_\\file_history\\";

void BM_SearchBesideFls(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog and file-level access did not start");
    return;
  }
  double seconds = 0, hits = 0;
  for (auto _ : state) {
    JavaClientInfo* s = Session();
    const auto start = std::chrono::steady_clock::now();
    if (KZCLI_SearchForBackups(s, kHistory.c_str(), "1\t*") != 1) {
      state.SkipWithError("the search did not start");
      return;
    }
    WaitEnd(s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int first = 0, end = 0;
    BASIC_SEARCH_S_GetResultsFileStartEnd(s, &first, &end);
    hits += end;
    DeleteJavaClientInfo(s, 1);
  }
  state.counters["hits"] = hits / static_cast<double>(state.iterations());
  state.counters["hits_s"] = hits / seconds;
  // The same tree in an NTFS image, listed by fls.
  const std::string missing = BENCH_MissingTool({"mkntfs", "fls"});
#ifndef NTFS_FIXTURE_PROGRAM
  state.SetLabel("no fls figure: the NTFS tests' helper (libntfs-3g) was not built");
#else
  if (!missing.empty()) {
    state.SetLabel("no fls figure: " + missing + " is not installed");
    return;
  }
  const DWORD files = Files();
  const std::string image = g_root + "/image";
  const QWORD bytes = ((static_cast<QWORD>(files) * 4096 + (512ull << 20)) / 1048576 + 1) * 1048576;
  const std::string h = std::string(NTFS_FIXTURE_PROGRAM) + " " + image;
  const std::string fill = "for d in $(seq 0 " + std::to_string((files - 1) / kPerFolder) + "); do " + h +
                           " mkdir /d$d && " + h + " files /d$d f " + std::to_string(kPerFolder) + " || exit 1; done";
  if (Sh("truncate -s " + std::to_string(bytes) + " " + image + " && mkntfs -F -f -q -c 4096 " + image) ||
      Sh("sh -c '" + fill + "'")) {
    state.SetLabel("no fls figure: the image could not be made");
    return;
  }
  Sh("fls -r " + image);  // the page cache
  const auto start = std::chrono::steady_clock::now();
  Sh("fls -r " + image);
  const double fls = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["fls_entries_s"] = static_cast<double>(files) / fls;
  state.counters["ratio"] = (hits / seconds) / (static_cast<double>(files) / fls);
  remove(image.c_str());
#endif
}
BENCHMARK(BM_SearchBesideFls)->Unit(benchmark::kMillisecond)->Iterations(2);

// From a cancel to the scan's end, a search a tenth of the way through.
void BM_CancelToEnd(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog and file-level access did not start");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    JavaClientInfo* s = Session();
    KZCLI_SearchForBackups(s, kHistory.c_str(), "1\t*");
    int first = 0, end = 0;
    while (BASIC_SEARCH_S_GetResultsFileStartEnd(s, &first, &end) && end < static_cast<int>(Files() / 10) &&
           BASIC_SEARCH_S_IsRunning(s))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto start = std::chrono::steady_clock::now();
    BASIC_SEARCH_S_CancelOperation(s, 1);
    while (BASIC_SEARCH_S_IsRunning(s)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DeleteJavaClientInfo(s, 1);
  }
  state.counters["cancel_ms"] = seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CancelToEnd)->Unit(benchmark::kMillisecond)->Iterations(5);

// The second phase of one file present in every one of 1,000 snapshots.
void BM_SecondPhaseOverThousandSnapshots(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog and file-level access did not start");
    return;
  }
  JavaClientInfo* s = Session();
  KZCLI_SearchForBackups(s, (kHistory + "d0\\").c_str(), "1\tf0");
  WaitEnd(s);
  int first = 0, lines = 0;
  for (auto _ : state) {
    if (!BASIC_SEARCH_S_GetDetailedResultFileStartEnd(s, 0, &first, &lines)) {
      state.SkipWithError("the second phase failed");
      break;
    }
  }
  state.counters["lines"] = lines;
  DeleteJavaClientInfo(s, 1);
}
BENCHMARK(BM_SecondPhaseOverThousandSnapshots)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
