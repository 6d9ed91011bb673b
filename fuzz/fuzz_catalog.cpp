// Fuzz target of catalog reading: a catalog folder JOB7\CATALOG is built from
// the input (settings, directory and file records, both name files, the
// inode index and the versions list, each cut to what is there), opened and
// walked whole with deleted objects, every object's versions read, opened
// again with its inode index, and a version time asked through the cache. Links out of
// range or in cycles, wild name lengths and bad inode dumps must end in a
// failure, never a crash, a sanitizer report or an endless walk.
//
// Input: six little-endian u16 lengths (settings, DIR-TREE.DAT, FILES.DAT,
// D000000.007, F000000.007, INODE.DAT), then those files in that order; the
// rest is INCREMENTS.LST.
#include "FuzzRoot.h"

#include "../tests/common/FolderRepository.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "foundation/SkipList.h"
#include "platform/mlFileFunctions.h"
#include "volumes/FSTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string g_folder;  // the repository folder

void Put(const char* name, const uint8_t* data, size_t size) {
  const int fd = open((g_folder + "/JOB7/CATALOG/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) __builtin_trap();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(fd);
}

void WalkVersions(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  std::vector<FS_FILE_INFO_ENTRY_def*> pending{dir};
  while (!pending.empty()) {
    FS_FILE_INFO_ENTRY_def* d = pending.back();
    pending.pop_back();
    CATALOG_S_ReadVersions(c, d);
    for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) CATALOG_S_ReadVersions(c, f);
    for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; s; s = s->psNextDir) pending.push_back(s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    g_folder = FUZZ_StartConfModules("fuzz_catalog") + "/repository";
    mkdir(g_folder.c_str(), 0700);
    mkdir((g_folder + "/JOB7").c_str(), 0700);
    mkdir((g_folder + "/JOB7/CATALOG").c_str(), 0700);
    FolderRepository::Get().Register(g_folder);
    SKIP_LIST_S_Init();
    AllocateFreeSectrosList();
    AllocateFreeFileInfoBlock();
    CATALOG_S_Init();
    CAT_CACHE_S_Init();
    return true;
  }();
  (void)started;
  static const char* const kFiles[] = {"CATALOG.CFG", "DIR-TREE.DAT", "FILES.DAT", "D000000.007", "F000000.007",
                                       "INODE.DAT"};
  if (size < 12) return 0;
  size_t at = 12;
  for (int i = 0; i < 6; ++i) {
    size_t length = data[2 * i] | static_cast<size_t>(data[2 * i + 1]) << 8;
    if (length > size - at) length = size - at;
    Put(kFiles[i], data + at, length);
    at += length;
  }
  Put("INCREMENTS.LST", data + at, size - at);

  CatalogInfo c;
  if (CATALOG_S_Open(&c, 7, 0)) {
    if (c.psRoot && CATALOG_S_ReadAllChildren(&c, c.psRoot, 1, 1)) WalkVersions(&c, c.psRoot);
    CATALOG_S_Close(&c, 1, 1, 0);
  }
  // The inode index on its own: the walk above needs none.
  if (CATALOG_S_Open(&c, 7, 1)) {
    DWORD id, parent;
    QWORD parentInode;
    CATALOG_S_GetObjectIDfromInode(&c, 5, &id, &parent, &parentInode);
    CATALOG_S_CloseOnError(&c);
  }
  DWORD when = 0;
  Catalog_S_GetCatalogTime(&when, 7, 7);
  CAT_CACHE_S_Flush();
  return 0;
}
