// A server for the catalog benchmarks on a private root: the modules the
// catalog, file-level access and the scan threads need, a folder repository,
// the history database with snapshot 41 (volume C: of SRV1, action "Daily")
// and its catalog job 40, and catalog descriptors written directly.
#pragma once

#include "BenchTemp.h"

#include "../tests/common/FolderRepository.h"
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

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

inline constexpr DWORD BENCH_kSnapshotTime = 1700000000;

// A catalog's file descriptor: a directory or a file of 1,000 bytes, last
// changed at sdwLastChanged.
inline FS_FILE_INFO_ENTRY_def *
BENCH_CatalogEntry(const std::string &name, bool dir, QWORD inode,
                   FS_FILE_INFO_ENTRY_def *parent, INT sdwLastChanged = 0) {
  FS_FILE_INFO_ENTRY_def *fd = GetFreeFileInfoEntry();
  if (!fd)
    return nullptr;
  fd->wFlags = dir ? FS_FD_DIRECTORY : CATALOG_FLAG_FILE;
  fd->qwFileRefIndex = inode;
  fd->wFileRefSeq = 1;
  fd->qwFileRealSize = dir ? 0 : 1000;
  fd->wAttributes = dir ? 0x10 : 0x20;
  fd->sdwLastChanged = sdwLastChanged;
  fd->psParent = parent;
  fd->qwParentRefIndex = parent ? parent->qwFileRefIndex : 0;
  for (size_t i = 0; i < name.size(); ++i)
    fd->abName[2 * i] = static_cast<BYTE>(name[i]);
  return fd;
}

// Sets the properties of history record id (made when missing) and commits it.
inline bool BENCH_HistoryRecord(
    void *db, DWORD id,
    std::vector<std::pair<const char *, std::string>> properties) {
  if (!QVDB_ACCESS_S_LockJob(db, id) && !QVDB_ACCESS_S_CreateJob(db, id))
    return false;
  bool ok = true;
  for (const auto &p : properties)
    ok &=
        QVDB_ACCESS_S_SetRecordProperty(db, id, p.first, p.second.c_str()) == 1;
  ok &= QVDB_ACCESS_S_CommitJob(db, id) == 1;
  ok &= QVDB_ACCESS_S_UnLockJob(db, id) == 1;
  return ok;
}

// Starts the server on a new temporary root "<prefix>XXXXXX" (removed at
// exit), with its repository in "<root>/repository"; writeCatalog(db, folder)
// writes catalog 40 there once the catalog modules run, before file-level
// access and the scan threads start. The root, or "" when a step failed.
inline std::string BENCH_StartCatalogServer(
    const char *pszPrefix,
    const std::function<bool(void *, const std::string &)> &writeCatalog) {
  const std::string root = BENCH_MakeTempFolder(pszPrefix);
  if (root.empty())
    return "";
  BENCH_RemoveAtExit(root);
  PLAT_S_SetRoot(root.c_str());
  if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 ||
      MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 || CONF_S_Init() != 1 ||
      SKIP_LIST_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1 ||
      SEM_POOL_S_Init() != 1)
    return "";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  MIGRATE_flAllFilesWereMigrated = 1;
  const std::string folder = root + "/repository";
  mkdir(folder.c_str(), 0700);
  FolderRepository::Get().Register(folder);
  AllocateFreeSectrosList();
  AllocateFreeFileInfoBlock();
  if (!MGR_hJobQueuesProtectionSemaphore)
    MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  snprintf(szMGRHistory, sizeof szMGRHistory, "%s/history.txt", root.c_str());
  if (FILE *f = fopen(szMGRHistory, "wb")) {
    QVDB_AddVersionHeaderToFile(f);
    fclose(f);
  }
  void *db = QVDB_ACCESS_S_Initialize();
  if (!db || QVDB_ACCESS_S_FileLoad(db, szMGRHistory) != 1)
    return "";
  QVDB_ACCESS_pvHistoryDB = db;
  if (!BENCH_HistoryRecord(db, 41,
                           {{"Type", "1"},
                            {"Sub-Type", "1"},
                            {"State", "67"},
                            {"Start time", std::to_string(BENCH_kSnapshotTime)},
                            {"Catalog JOB", "40"},
                            {"Volume ID", "11"},
                            {"Volume Type", "3"},
                            {"MGR Action Item ID", "5"},
                            {"Action ITEM name", "Daily"},
                            {"Class user friendly name",
                             "Signature 0x11 on SRV1 VolLetter C:"}}) ||
      !BENCH_HistoryRecord(db, 40,
                           {{"Type", "3"},
                            {"Sub-Type", "1"},
                            {"State", "67"},
                            {"Snapshot Job", "41"}}))
    return "";
  if (CATALOG_S_Init() != 1 || CAT_CACHE_S_Init() != 1 ||
      !writeCatalog(db, folder))
    return "";
  if (SECURITY_S_Init() != 1 || FLR_S_Init() != 1 || SCAN_THREAD_S_Init() != 1)
    return "";
  return root;
}
