// Fuzz target of browse paths: a path of either logical view (8-bit or
// UTF-16, cut to the 520-byte path buffer) is split over a fixed history
// (an agent with two volumes of one name, a share with a folder, a storage
// volume) and, when it goes on into a catalog, opened in the views of a
// three-version catalog and its directory listed; a path that names a node
// of a tree is looked up and listed. Dates that do not parse, history names
// with brackets out of order or missing, share folders near the buffer's end
// must end in a failure, never a crash, a sanitizer report or a write past
// the buffer.
//
// Input: one byte of flags (bits 0-1 the path type - 1, bit 2 UTF-16, bit 3
// the listing flag), then the path's bytes.
#include "FuzzCatalogTree.h"
#include "FuzzRoot.h"

#include "../tests/common/FolderRepository.h"
#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/FileHeaders.h"
#include "foundation/SkipList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "security/Security.h"
#include "security/Shares.h"
#include "volumes/FSTree.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kT1 = 1700000000, kT2 = 1700086400, kT3 = 1700172800;

void Put(void* db, DWORD id, std::initializer_list<std::pair<const char*, std::string>> properties) {
  if (!QVDB_ACCESS_S_LockJob(db, id) && !QVDB_ACCESS_S_CreateJob(db, id)) __builtin_trap();
  for (const auto& p : properties) QVDB_ACCESS_S_SetRecordProperty(db, id, p.first, p.second.c_str());
  QVDB_ACCESS_S_CommitJob(db, id);
  QVDB_ACCESS_S_UnLockJob(db, id);
}

FS_FILE_INFO_ENTRY_def* Fd(const char* name, bool dir, QWORD inode, FS_FILE_INFO_ENTRY_def* parent) {
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  fd->wFlags = dir ? FS_FD_DIRECTORY : CATALOG_FLAG_FILE;
  fd->qwFileRefIndex = inode;
  fd->wAttributes = dir ? 0x10 : 0x20;
  for (size_t i = 0; name[i]; ++i) fd->abName[2 * i] = static_cast<BYTE>(name[i]);
  if (parent) {
    fd->psParent = parent;
    fd->qwParentRefIndex = parent->qwFileRefIndex;
    if (dir) {
      if (parent->psSubDir)
        AddTailNextDir(parent->psSubDir, fd);
      else
        parent->psSubDir = fd;
    } else {
      AddTailNextFile(parent, fd);
    }
  }
  return fd;
}

// Catalog 200 of snapshot 100: \docs\report.txt (deleted by 201, made again
// by 202), \README (deleted by 201), \RECYCLER.
void MakeCatalog(const std::string& repository) {
  mkdir((repository + "/JOB200").c_str(), 0700);
  mkdir((repository + "/JOB200/CATALOG").c_str(), 0700);
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, 200, CATALOG_VOLUME_NTFS, 1, 0, kT1, 100)) __builtin_trap();
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5, nullptr);
  Fd("RECYCLER", true, 30, root);
  FS_FILE_INFO_ENTRY_def* docs = Fd("docs", true, 33, root);
  FS_FILE_INFO_ENTRY_def* report = Fd("report.txt", false, 40, docs);
  FS_FILE_INFO_ENTRY_def* readme = Fd("README", false, 41, root);
  if (!FUZZ_WriteCatalogTree(&c, root)) __builtin_trap();
  const DWORD old = c.oNextFileID++;
  CatalogEntry r{};
  CATALOG_ReadObject(&c, report->dwObjectID, &r, 1);
  CatalogEntry o = r;
  o.dwDeletedBy.set(201);
  o.dwFile.set(CATALOG_NONE);
  CATALOG_WriteObject(&c, old, &o, 1);
  r.dwCatalogJobID.set(202);
  r.dwOlderVersion.set(old);
  CATALOG_WriteObject(&c, report->dwObjectID, &r, 1);
  CATALOG_ReadObject(&c, readme->dwObjectID, &r, 1);
  r.dwDeletedBy.set(201);
  CATALOG_WriteObject(&c, readme->dwObjectID, &r, 1);
  for (DWORD v : {201u, 202u}) {
    CATALOG_INCREMENT_ENTRY_def e{};
    e.dwCatalogJobID.set(v);
    e.dwSnapshotJobID.set(v - 100);
    e.dwSnapshotTime.set(v == 201 ? kT2 : kT3);
    e.flChanges.set(1);
    HANDLE_MGR_lseek(c.iIncrementsHandle, 0, 2);
    HANDLE_MGR_write(c.iIncrementsHandle, &e, sizeof e);
    mkdir((repository + "/JOB200/CATALOG/JOB" + std::to_string(v)).c_str(), 0700);
    const std::string list = "JOB200\\CATALOG\\JOB" + std::to_string(v) + "\\INCREMENT.LST";
    const int h = File_CreateRepositoryHeader(list.c_str(), FILE_HEADER_CATALOG_INCREMENT_LIST, 0);
    CATALOG_LOOKUP_ENTRY_def l{};
    l.dwObjectID.set(v == 201 ? old : report->dwObjectID);
    l.dwKind.set(1);
    HANDLE_MGR_write(h, &l, sizeof l);
    File_CloseFileInRepository(h, 0);
    HANDLE_MGR_CloseByName(list.c_str());
  }
  c.dwIncCount = 3;
  CATALOG_S_Close(&c, 1, 1, 1);
  std::vector<FS_FILE_INFO_ENTRY_def*> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    for (FS_FILE_INFO_ENTRY_def* d = all[i]->psSubDir; d; d = d->psNextDir) all.push_back(d);
    if (all[i]->wFlags & FS_FD_DIRECTORY)
      for (FS_FILE_INFO_ENTRY_def* f = all[i]->psNextFile; f; f = f->psNextFile) all.push_back(f);
  }
  for (FS_FILE_INFO_ENTRY_def* fd : all) FreeFileInfoEntry(fd);
}

void Setup() {
  const std::string root = FUZZ_StartConfModules("fuzz_logical_views");
  const std::string repository = root + "/repository";
  mkdir(repository.c_str(), 0700);
  FolderRepository::Get().Register(repository);
  SKIP_LIST_S_Init();
  AllocateFreeSectrosList();
  AllocateFreeFileInfoBlock();
  CATALOG_S_Init();
  CAT_CACHE_S_Init();
  SECURITY_S_Init();
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  const std::string history = root + "/history.txt";
  FILE* f = fopen(history.c_str(), "wb");
  QVDB_AddVersionHeaderToFile(f);
  fclose(f);
  void* db = QVDB_ACCESS_S_Initialize();
  QVDB_ACCESS_S_FileLoad(db, history.c_str());
  QVDB_ACCESS_pvHistoryDB = db;
  const DWORD times[] = {kT1, kT2, kT3};
  for (DWORD i = 0; i < 3; ++i) {
    Put(db, 100 + i, {{"Type", "1"}, {"State", "67"}, {"Start time", std::to_string(times[i])},
                      {"Catalog JOB", std::to_string(200 + i)}, {"Base Job", i ? std::to_string(99 + i) : "0"},
                      {"Volume ID", "11"}, {"Volume Type", "3"}, {"Action ITEM name", "Daily"},
                      {"Class user friendly name", "Signature 0x11 on SRV1 VolLetter C:"}});
    Put(db, 200 + i, {{"Type", "3"}, {"Sub-Type", i ? "2" : "1"}, {"State", "67"},
                      {"Snapshot Job", std::to_string(100 + i)}});
  }
  Put(db, 105, {{"Type", "1"}, {"State", "67"}, {"Start time", "1700000100"}, {"Catalog JOB", "205"},
                {"Volume ID", "22"}, {"Action ITEM name", "Daily"},
                {"Class user friendly name", "Signature 0x22 on SRV1 VolLetter C:"}});
  Put(db, 205, {{"Type", "3"}, {"Sub-Type", "1"}, {"State", "67"}, {"Snapshot Job", "105"}});
  Put(db, 106, {{"Type", "1"}, {"State", "67"}, {"Start time", "1700000200"}, {"Catalog JOB", "206"},
                {"Volume ID", "33"}, {"Class user friendly name", "Signature 0x33 VolLetter E:"}});
  Put(db, 206, {{"Type", "3"}, {"Sub-Type", "1"}, {"State", "67"}, {"Snapshot Job", "106"}});
  mkdir((repository + "/JOB100").c_str(), 0700);
  SECURITY_SHARE_INFO_def s{};
  snprintf(s.szNetName, sizeof s.szNetName, "docs");
  snprintf(s.szPath, sizeof s.szPath, "C:\\docs\\%s", std::string(200, 'd').c_str());
  SECURITY_S_StreamShareToFile(&s, "JOB100\\SHARE.DAT");
  MakeCatalog(repository);
  CLCACHE_S_Init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    Setup();
    return true;
  }();
  (void)started;
  if (size < 1) return 0;
  const int pathType = (data[0] & 3) + 1;
  const bool unicode = data[0] & 4;
  const int listing = (data[0] & 8) ? 1 : 0;
  // The path buffer of file-level access: 520 bytes, the input cut to leave
  // its terminator.
  BYTE path[CLCACHE_PATH_SIZE] = {};
  size_t n = std::min(size - 1, sizeof path - 2);
  if (unicode) n &= ~static_cast<size_t>(1);
  memcpy(path, data + 1, n);
  DWORD job = 0;
  BYTE* rest = nullptr;
  int shareRoot = 0, share = 0;
  char agent[CLCACHE_NAME_SIZE], node[CLCACHE_NAME_SIZE];
  if (!CLCACHE_S_GetStartOfPhisicalPath(path, &job, &rest, pathType, unicode, 1, agent, &shareRoot, node, listing,
                                        &share))
    return 0;
  if (!rest) {
    int catalogPath = 0, flShare = 0;
    FS_FILE_INFO_ENTRY_def* dir = CLCACHE_S_GetLogicalPath(path, &catalogPath, pathType, unicode, 1, -1, &flShare);
    if (!dir) return 0;
    for (int i = 0; i < 20; ++i) {
      FS_FILE_INFO_ENTRY_def* c = CLCACHE_S_GetNext(dir, pathType, -1, unicode, 1);
      if (!c) break;
      SHARE_S_FreePersistentFD(c);
      FreeFileInfoEntry(c);
    }
    SHARE_S_FreePersistentFD(dir);
    FreeFileInfoEntry(dir);
    return 0;
  }
  if (job != 200) return 0;  // the one catalog made here (others would wait on the cache)
  // The rest in the catalog's form (UTF-16).
  BYTE wide[2 * CLCACHE_PATH_SIZE + 2] = {};
  size_t w = 0;
  if (unicode) {
    for (const BYTE* p = rest; p + 1 < path + sizeof path && (p[0] || p[1]) && w + 3 < sizeof wide; p += 2) {
      wide[w++] = p[0];
      wide[w++] = p[1];
    }
  } else {
    for (const BYTE* p = rest; p < path + sizeof path && *p && w + 3 < sizeof wide; ++p) {
      wide[w++] = *p;
      wide[w++] = 0;
    }
  }
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(job);
  if (!e) return 0;
  int history = 0, found = 0;
  DWORD time = 0;
  FS_FILE_INFO_ENTRY_def* obj = CATALOG_S_OpenObject(e, wide, &history, &found, &time);
  if (obj) {
    FS_FILE_INFO_ENTRY_def* copy = SHARE_S_CreatePersistentFD(obj);
    for (int i = 0; i < 50 && CATALOG_S_GetNextInDir(obj, pathType); ++i) {
    }
    if (copy) {
      SHARE_S_FreePersistentFD(copy);
      FreeFileInfoEntry(copy);
    }
  }
  CAT_CACHE_S_UnlockEntry(e);
  return 0;
}
