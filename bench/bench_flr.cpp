// File-level access over a catalog written directly (job 40 of snapshot 41,
// volume C: of SRV1 in the logical views), every action on the scan threads:
// directory data of 1,000, 20,000 and 25,000 entries (the time to the first
// reply and to the whole list), and reads of a catalogued file of 1 GiB
// through a file-data reader that fills the bytes from memory, sequential
// 64 KB and random 4 KB: the cost of file-level access itself, without a
// snapshot's repository reads (the end-to-end tests compare those with icat).
// On the shared development machine (load about 17): directory data of 1,000
// entries 6 ms (first reply 6 ms), of 20,000 0.3-0.8 s (first reply
// 0.13-0.4 s), of 25,000 0.5-0.7 s (first reply 0.11-0.15 s); sequential
// 64 KB reads 450 MB/s, random 4 KB reads 5,000-6,700 a second.
#include "BenchTemp.h"

#include "../tests/common/FolderRepository.h"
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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr QWORD kBigFile = 1ull << 30;
constexpr DWORD kTime = 1700000000;

DWORD MemoryReader(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE* to, QWORD at, DWORD length) {
  for (DWORD i = 0; i < length; i += 64) to[i] = static_cast<BYTE>(at + i);
  return length;
}

bool Record(void* db, DWORD id, std::vector<std::pair<const char*, std::string>> properties) {
  if (!QVDB_ACCESS_S_LockJob(db, id) && !QVDB_ACCESS_S_CreateJob(db, id)) return false;
  bool ok = true;
  for (const auto& p : properties) ok &= QVDB_ACCESS_S_SetRecordProperty(db, id, p.first, p.second.c_str()) == 1;
  ok &= QVDB_ACCESS_S_CommitJob(db, id) == 1;
  ok &= QVDB_ACCESS_S_UnLockJob(db, id) == 1;
  return ok;
}

FS_FILE_INFO_ENTRY_def* Fd(const std::string& name, bool dir, QWORD inode, FS_FILE_INFO_ENTRY_def* parent) {
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) return nullptr;
  fd->wFlags = dir ? FS_FD_DIRECTORY : CATALOG_FLAG_FILE;
  fd->qwFileRefIndex = inode;
  fd->wFileRefSeq = 1;
  fd->qwFileRealSize = dir ? 0 : 1000;
  fd->wAttributes = dir ? 0x10 : 0x20;
  fd->psParent = parent;
  fd->qwParentRefIndex = parent ? parent->qwFileRefIndex : 0;
  for (size_t i = 0; i < name.size(); ++i) fd->abName[2 * i] = static_cast<BYTE>(name[i]);
  return fd;
}

// The catalog: "d1000" (1,000 files), "d20000" (20,000 files), "d25000"
// (20,000 files and 5,000 directories) and "big" (1 GiB).
bool WriteCatalog(const std::string& folder) {
  mkdir((folder + "/JOB40").c_str(), 0700);
  mkdir((folder + "/JOB40/CATALOG").c_str(), 0700);
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, 40, CATALOG_VOLUME_NTFS, 1, 0, kTime, 41)) return false;
  QWORD inode = 100;
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5, nullptr);
  std::vector<FS_FILE_INFO_ENTRY_def*> all{root};
  const struct {
    const char* name;
    DWORD files, dirs;
  } wide[] = {{"d1000", 1000, 0}, {"d20000", 20000, 0}, {"d25000", 20000, 5000}};
  FS_FILE_INFO_ENTRY_def* lastDir = nullptr;
  for (const auto& w : wide) {
    FS_FILE_INFO_ENTRY_def* d = Fd(w.name, true, inode++, root);
    all.push_back(d);
    (lastDir ? lastDir->psNextDir : root->psSubDir) = d;
    lastDir = d;
    FS_FILE_INFO_ENTRY_def* lastSub = nullptr;
    for (DWORD i = 0; i < w.dirs; ++i) {
      FS_FILE_INFO_ENTRY_def* s = Fd("s" + std::to_string(i), true, inode++, d);
      all.push_back(s);
      (lastSub ? lastSub->psNextDir : d->psSubDir) = s;
      lastSub = s;
    }
    FS_FILE_INFO_ENTRY_def* lastFile = nullptr;
    for (DWORD i = 0; i < w.files; ++i) {
      FS_FILE_INFO_ENTRY_def* f = Fd("f" + std::to_string(i), false, inode++, d);
      all.push_back(f);
      (lastFile ? lastFile->psNextFile : d->psNextFile) = f;
      lastFile = f;
    }
  }
  FS_FILE_INFO_ENTRY_def* big = Fd("big", false, inode++, root);
  big->qwFileRealSize = kBigFile;
  root->psNextFile = big;
  all.push_back(big);
  bool ok = CATALOG_S_OnScanDir(&c, root) == 1;
  for (FS_FILE_INFO_ENTRY_def* d = root->psSubDir; ok && d; d = d->psNextDir) {
    ok = CATALOG_S_OnScanDir(&c, d) == 1;
    for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; ok && s; s = s->psNextDir)
      ok = CATALOG_S_OnScanDir(&c, s) == 1 && CATALOG_S_OnScanDirEnd(&c, s) == 1;
    ok = ok && CATALOG_S_OnScanDirEnd(&c, d) == 1;
  }
  ok = ok && CATALOG_S_OnScanDirEnd(&c, root) == 1 && CATALOG_S_SaveRootDir(&c, root) == 1;
  ok = CATALOG_S_Close(&c, 1, 1, 1) == 1 && ok;
  for (FS_FILE_INFO_ENTRY_def* fd : all) FreeFileInfoEntry(fd);
  return ok;
}

bool Start() {
  static bool started = [] {
    const std::string root = BENCH_MakeTempFolder("bench_flr");
    if (root.empty()) return false;
    BENCH_RemoveAtExit(root);
    PLAT_S_SetRoot(root.c_str());
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        CONF_S_Init() != 1 || SKIP_LIST_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1 || SEM_POOL_S_Init() != 1)
      return false;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    MIGRATE_flAllFilesWereMigrated = 1;
    const std::string folder = root + "/repository";
    mkdir(folder.c_str(), 0700);
    FolderRepository::Get().Register(folder);
    AllocateFreeSectrosList();
    AllocateFreeFileInfoBlock();
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    snprintf(szMGRHistory, sizeof szMGRHistory, "%s/history.txt", root.c_str());
    if (FILE* f = fopen(szMGRHistory, "wb")) {
      QVDB_AddVersionHeaderToFile(f);
      fclose(f);
    }
    void* db = QVDB_ACCESS_S_Initialize();
    if (!db || QVDB_ACCESS_S_FileLoad(db, szMGRHistory) != 1) return false;
    QVDB_ACCESS_pvHistoryDB = db;
    if (!Record(db, 41, {{"Type", "1"}, {"Sub-Type", "1"}, {"State", "67"}, {"Start time", std::to_string(kTime)},
                         {"Catalog JOB", "40"}, {"Volume ID", "11"}, {"Volume Type", "3"},
                         {"MGR Action Item ID", "5"}, {"Action ITEM name", "Daily"},
                         {"Class user friendly name", "Signature 0x11 on SRV1 VolLetter C:"}}) ||
        !Record(db, 40, {{"Type", "3"}, {"Sub-Type", "1"}, {"State", "67"}, {"Snapshot Job", "41"}}))
      return false;
    if (CATALOG_S_Init() != 1 || CAT_CACHE_S_Init() != 1 || !WriteCatalog(folder)) return false;
    if (SECURITY_S_Init() != 1 || FLR_S_Init() != 1 || SCAN_THREAD_S_Init() != 1) return false;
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
