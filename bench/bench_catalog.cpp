// Catalog writing through the scan callbacks: 1,000,000 files in 50,000
// directories (one of 20,480 files, the others of 20 or fewer) walked as a
// reader walks them, descriptors of a directory freed when it ends; then the
// dump and the load of the resulting inode index ("INODE.DAT").
#include "BenchTemp.h"

#include "../tests/common/FolderRepository.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/RepFSI.h"
#include "foundation/SkipList.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"
#include "service/Migrate.h"
#include "volumes/FSTree.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string g_folder;

bool Start() {
  static bool started = [] {
    const std::string root = BENCH_MakeTempFolder("bench_catalog");
    if (root.empty()) return false;
    BENCH_RemoveAtExit(root);
    PLAT_S_SetRoot(root.c_str());
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        CONF_S_Init() != 1 || SKIP_LIST_S_Init() != 1)
      return false;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    MIGRATE_flAllFilesWereMigrated = 1;
    g_folder = root + "/repository";
    mkdir(g_folder.c_str(), 0700);
    FolderRepository::Get().Register(g_folder);
    AllocateFreeSectrosList();
    AllocateFreeFileInfoBlock();
    return CATALOG_S_Init() == 1 && CAT_CACHE_S_Init() == 1;
  }();
  return started;
}

FS_FILE_INFO_ENTRY_def* Fd(const char* name, bool dir, QWORD inode, FS_FILE_INFO_ENTRY_def* parent) {
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) return nullptr;
  fd->wFlags = dir ? FS_FD_DIRECTORY : 0x08;
  fd->qwFileRefIndex = inode;
  fd->qwFileRealSize = inode;
  fd->psParent = parent;
  fd->qwParentRefIndex = parent ? parent->qwFileRefIndex : 0;
  for (size_t i = 0; name[i]; ++i) fd->abName[2 * i] = static_cast<BYTE>(name[i]);
  return fd;
}

// Writes the catalog of job 3; the objects written, or 0.
size_t WriteCatalog(DWORD directories, DWORD files, DWORD bigDirectory) {
  std::string folder = g_folder + "/JOB3";
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/CATALOG").c_str(), 0700);
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, 3, CATALOG_VOLUME_NTFS, 1, 0, 1000, 2)) {
    fprintf(stderr, "the catalog was not created\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5, nullptr);
  QWORD inode = 100;
  char name[32];
  FS_FILE_INFO_ENTRY_def* last = nullptr;
  for (DWORD d = 0; d < directories; ++d) {
    snprintf(name, sizeof name, "dir%u", static_cast<unsigned>(d));
    FS_FILE_INFO_ENTRY_def* dir = Fd(name, true, inode++, root);
    if (last)
      last->psNextDir = dir;
    else
      root->psSubDir = dir;
    last = dir;
  }
  if (!CATALOG_S_OnScanDir(&c, root)) {
    fprintf(stderr, "the root was not scanned\n");
    return 0;
  }
  const DWORD per = (files - bigDirectory) / (directories - 1);
  size_t written = 1 + directories;
  DWORD index = 0;
  for (FS_FILE_INFO_ENTRY_def* dir = root->psSubDir; dir; dir = dir->psNextDir, ++index) {
    const DWORD count = index == 0 ? bigDirectory : per;
    FS_FILE_INFO_ENTRY_def* tail = nullptr;
    for (DWORD f = 0; f < count; ++f) {
      snprintf(name, sizeof name, "file%u.dat", static_cast<unsigned>(f));
      FS_FILE_INFO_ENTRY_def* fd = Fd(name, false, inode++, dir);
      if (tail)
        tail->psNextFile = fd;
      else
        dir->psNextFile = fd;
      tail = fd;
    }
    written += count;
    if (!CATALOG_S_OnScanDir(&c, dir) || !CATALOG_S_OnScanDirEnd(&c, dir)) {
      fprintf(stderr, "directory %u failed\n", static_cast<unsigned>(index));
      return 0;
    }
    for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f;) {
      FS_FILE_INFO_ENTRY_def* next = f->psNextFile;
      FreeFileInfoEntry(f);
      f = next;
    }
    dir->psNextFile = nullptr;
  }
  if (!CATALOG_S_OnScanDirEnd(&c, root) || !CATALOG_S_SaveRootDir(&c, root)) {
    fprintf(stderr, "the root was not written\n");
    return 0;
  }
  for (FS_FILE_INFO_ENTRY_def* d = root->psSubDir; d;) {
    FS_FILE_INFO_ENTRY_def* next = d->psNextDir;
    FreeFileInfoEntry(d);
    d = next;
  }
  FreeFileInfoEntry(root);
  if (!CATALOG_S_Close(&c, 1, 1, 1)) {
    fprintf(stderr, "the catalog was not closed\n");
    return 0;
  }
  return written;
}

void BM_CatalogCallbacks(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog modules did not start");
    return;
  }
  size_t objects = 0;
  for (auto _ : state) {
    objects = WriteCatalog(50000, 1000000, 20480);
    if (!objects) {
      state.SkipWithError("the catalog was not written");
      return;
    }
  }
  state.counters["objects/s"] = benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CatalogCallbacks)->Unit(benchmark::kMillisecond)->Iterations(1);

// The inode index of the catalog above, saved at close and loaded at open.
void BM_CatalogInodeIndex(benchmark::State& state) {
  if (!Start() || !WriteCatalog(50000, 1000000, 20480)) {
    state.SkipWithError("the catalog was not written");
    return;
  }
  for (auto _ : state) {
    CatalogInfo c{};
    if (!CATALOG_S_Open(&c, 3, 1)) {
      state.SkipWithError("the catalog did not open");
      return;
    }
    const DWORD nodes = c.psInodeIndex->dwNodeCount;
    // The close dumps the index back into INODE.DAT.
    if (!CATALOG_S_Close(&c, 1, 1, 0)) {
      state.SkipWithError("the catalog did not close");
      return;
    }
    state.counters["nodes"] = nodes;
  }
}
BENCHMARK(BM_CatalogInodeIndex)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
