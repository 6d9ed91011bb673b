// Fuzz target of incremental catalogs: arbitrary MFT run lists, MFT bitmaps
// and changed sector runs go to the MFT ranges index and the records scan
// over a real volume made by mkntfs; arbitrary forests (duplicate inodes,
// roots nested in one another's subtrees, files and directories sharing an
// inode, records of free entries) go to the forest's organisation and the
// merge into a small catalog made afresh for each input. No crash, no
// sanitizer report, no endless walk.
//
// Input: byte 0 chooses (bit 0): 0 the scan, 1 the forest and merge.
//   Scan: byte 1 the run count (mod 6), then per run a u16 start (sectors
//   after the MFT's first sector) and a u8 length; a u8 count (mod 64) of
//   MFT bitmap bytes that follow and replace the bitmap's first bytes; the
//   rest in fours: a changed run's u16 start, its u8 length (0: the longest
//   run the map hands out) and a u8 whose bit 0 puts the start before the MFT.
//   Forest: the rest in fours, one descriptor each: its inode (below 8 one of
//   the catalog's), the index of an earlier descriptor to hang it under (at
//   or past its own index: a root of its own), bits (0 directory, 1 free
//   record, 2 another size) and its one-letter name.
#include "FuzzCatalogTree.h"
#include "FuzzImageDisk.h"
#include "FuzzRoot.h"

#include "../tests/common/FolderRepository.h"
#include "../tests/volumes/VmdbBuild.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogIncrement.h"
#include "catalog/CatalogInfo.h"
#include "catalog/Isorg.h"
#include "filesystems/Ntfs.h"
#include "filesystems/NtfsChanges.h"
#include "filesystems/NtfsInternal.h"
#include "foundation/HashTable.h"
#include "foundation/SkipList.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr QWORD kSectors = 16384;  // 8 MiB
constexpr DWORD kCatalogJob = 9, kMergingJob = 11;

FS_VOLUME_INFO_def* g_volume = nullptr;  // null when mkntfs is missing
std::string g_repository;

bool Start() {
  const std::string& image = FuzzImageDiskStart("incremental");
  if (HASH_InitializeHashModule() != 1 || FSInitialize() != 1 || HANDLE_MGR_S_Init() != 1 || CONF_S_Init() != 1)
    abort();
  MIGRATE_flAllFilesWereMigrated = 1;
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  if (SKIP_LIST_S_Init() != 1 || AllocateFreeSectrosList() != 1 || AllocateFreeFileInfoBlock() != 1 ||
      CATALOG_S_Init() != 1 || CAT_CACHE_S_Init() != 1 || ISORG_S_Init() != 1)
    abort();
  CATALOG_pfnPingJob = nullptr;
  g_repository = image.substr(0, image.rfind("/disks/")) + "/repository";
  FolderRepository::Get().Register(g_repository);

  const std::string make = "truncate -s " + std::to_string(kSectors * 512) + " " + image +
                           " && mkntfs -F -f -q -c 4096 " + image + " >/dev/null 2>&1";
  if (system(make.c_str()) != 0) return true;  // the forest half still runs
  vmdb_build::Reset();
  VMDB_DISK* d = vmdb_build::Disk(0, 1, kSectors);
  VMDB_VOLUME* vol = vmdb_build::Volume(2, kSectors, VMDB_VOLUME_TYPE_NTFS);
  if (!d || !vol) abort();
  vmdb_build::Partition(vmdb_build::Component(vol, VMDB_COMPONENT_TYPE_BASIC), d, 0, kSectors);
  FS_VOLUME_INFO_def* v = AllocateVolumeInfo();
  if (!v) abort();
  v->psVMDBVolume = vol;
  v->bFileSystemType = FS_TYPE_NTFS;
  v->bSectorsPerCluster = 8;
  if (NTFSInitVolumeInfo(v) != 1 || CreateMFTBitMap(v) != 1 || !NtfsOf(v)->psMFTSectorsHead) abort();
  g_volume = v;
  return true;
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Left(size_t n) const { return size - at >= n; }
  unsigned U8() { return at < size ? data[at++] : 0; }
  unsigned U16() { return U8() | U8() << 8; }
};

void Scan(Input in) {
  if (!g_volume) return;
  NTFS_VOLUME_INFO_def* n = NtfsOf(g_volume);
  const DWORD mft = n->psMFTSectorsHead->dwStartSector;
  std::vector<MFT_SECTORS_BLOCK_def> runs(in.U8() % 6);
  for (size_t i = 0; i < runs.size(); ++i) {
    memset(&runs[i], 0, sizeof runs[i]);
    runs[i].dwStartSector = mft + in.U16();
    runs[i].dwSectors = in.U8();
    runs[i].psNext = i + 1 < runs.size() ? &runs[i + 1] : nullptr;
  }
  MFT_SECTORS_BLOCK_def* real = n->psMFTSectorsHead;
  n->psMFTSectorsHead = runs.empty() ? nullptr : runs.data();
  SKIP_LIST_def* index = NTFSCreateInodesRangesIndex(g_volume);
  n->psMFTSectorsHead = real;
  if (!index) return;

  BYTE saved[64];
  const size_t bytes = std::min<size_t>({in.U8() % 64, in.size - in.at, n->qwMFTBitMapBytes, sizeof saved});
  memcpy(saved, n->psMFTBitMap->abBits, bytes);
  memcpy(n->psMFTBitMap->abBits, in.data + in.at, bytes);
  in.at += bytes;

  CatalogInfo cat{};
  if (ISORG_FOREST_def* forest = ISORG_S_CreateForest()) {
    for (int i = 0; i < 16 && in.Left(4); ++i) {
      const unsigned start = in.U16(), length = in.U8(), flags = in.U8();
      const QWORD first = flags & 1 ? start % 64 : QWORD{mft} + start;
      NTFSScanChangedRange(g_volume, forest, index, first, length ? length : 0xFFFFFFE0u, &cat);
    }
    ISORG_S_FreeForest(forest);
  }
  memcpy(n->psMFTBitMap->abBits, saved, bytes);
  SKIP_LIST_S_FreeList(index);
}

FS_FILE_INFO_ENTRY_def* Fd(char name, bool dir, QWORD inode, QWORD size) {
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) abort();
  fd->wFlags = dir ? FS_FD_DIRECTORY : CATALOG_FLAG_FILE;
  fd->qwFileRefIndex = inode;
  fd->wFileRefSeq = 1;
  fd->qwFileRealSize = size;
  fd->sdwCreated = 1000000 + static_cast<INT>(inode);
  fd->sdwLastChanged = 2000000 + static_cast<INT>(inode);
  fd->wAttributes = dir ? 0x10 : 0x20;
  memset(fd->abName, 0, sizeof fd->abName);
  fd->abName[0] = static_cast<BYTE>(name);
  return fd;
}

void Hang(FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* child) {
  child->psParent = parent;
  child->qwParentRefIndex = parent->qwFileRefIndex;
  if (!(child->wFlags & FS_FD_DIRECTORY))
    AddTailNextFile(parent, child);
  else if (parent->psSubDir)
    AddTailNextDir(parent->psSubDir, child);
  else
    parent->psSubDir = child;
}

void FreeTree(FS_FILE_INFO_ENTRY_def* fd) {
  CATALOG_S_ClearBranch(fd, 1, 0);
  FreeFileInfoEntry(fd);
}

// root 5 {A 40 {A1 41 {}, a1 42, a2 43}, B 50 {}, f1 60, $Secure 9}.
constexpr QWORD kKnown[8] = {5, 9, 40, 41, 42, 43, 50, 60};

void Merge(Input in) {
  const std::string folder = g_repository + "/JOB" + std::to_string(kCatalogJob);
  std::filesystem::remove_all(folder);
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/CATALOG").c_str(), 0700);
  CatalogInfo cat{};
  if (CATALOG_S_Create(&cat, kCatalogJob, CATALOG_VOLUME_NTFS, 1, 0, 1700000000, 5) != 1) return;
  FS_FILE_INFO_ENTRY_def* root = Fd(0, true, 5, 0);
  FS_FILE_INFO_ENTRY_def* a = Fd('A', true, 40, 0);
  Hang(root, a);
  Hang(a, Fd('1', true, 41, 0));
  Hang(a, Fd('a', false, 42, 42000));
  Hang(a, Fd('b', false, 43, 43000));
  Hang(root, Fd('B', true, 50, 0));
  Hang(root, Fd('f', false, 60, 60000));
  Hang(root, Fd('$', false, 9, 9000));
  const int walked = FUZZ_WriteCatalogTree(&cat, root);
  FreeTree(root);
  if (walked != 1) {
    CATALOG_S_Close(&cat, 1, 1, 0);
    return;
  }
  cat.dwCurrentJobID = kMergingJob;
  cat.dwCatalogedJobID = 6;
  mkdir((folder + "/CATALOG/JOB" + std::to_string(kMergingJob)).c_str(), 0700);

  std::vector<FS_FILE_INFO_ENTRY_def*> made;
  std::vector<bool> isRoot, linked;
  for (int i = 0; i < 64 && in.Left(4); ++i) {
    const unsigned inode = in.U8(), parent = in.U8(), bits = in.U8(), name = in.U8();
    const QWORD number = inode < 8 ? kKnown[inode] : 16 + inode;
    FS_FILE_INFO_ENTRY_def* fd = Fd(static_cast<char>(name ? name : 'x'), bits & 1, number, bits & 4 ? 7 : number * 1000);
    if (bits & 2) fd->dwCatalogState = NTFS_CATALOG_STATE_NOT_LIVE;
    const bool under = parent < made.size() && (made[parent]->wFlags & FS_FD_DIRECTORY);
    if (under) Hang(made[parent], fd);
    else fd->qwParentRefIndex = 5;
    made.push_back(fd);
    isRoot.push_back(!under);
    linked.push_back((bits & 8) != 0);  // a file with several links
  }
  ISORG_FOREST_def* forest = ISORG_S_CreateForest();
  if (!forest) abort();
  for (size_t i = 0; i < made.size(); ++i)
    if (isRoot[i] && (linked[i] ? ISORG_S_InsertLinkedFD(forest, made[i]) : ISORG_S_InsertFD(forest, made[i])) != 1)
      FreeTree(made[i]);  // refused: still ours
  if (ISORG_S_Orgenize(forest, &cat) == 1) CATALOG_S_IncrementCatalog(&cat, forest, 1700000600);
  ISORG_S_FreeForest(forest);
  CATALOG_S_Close(&cat, 1, 1, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  (void)started;
  if (size < 1) return 0;
  Input in{data, size, 1};
  if (data[0] & 1)
    Merge(in);
  else
    Scan(in);
  return 0;
}
