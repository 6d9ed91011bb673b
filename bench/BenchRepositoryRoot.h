// A benchmark's private root on disk (/var/tmp, not a memory file system),
// removed at exit, with the modules the location list and the file store
// need started, and volumes that report 1 TiB free; the service's data folder
// with its files and the history database; a folder location.
#pragma once

#include "BenchTemp.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/FsiRedundant.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

inline int BENCH_HugeVolume(const char*, ULONGLONG* pqwFree, ULONGLONG* pqwTotal) {
  *pqwFree = 1ull << 40;
  *pqwTotal = 2ull << 40;
  return 1;
}

// Makes a new folder "<prefix>XXXXXX" in the temporary folder the root; its
// path, or "" when the root or a module cannot start.
inline std::string BENCH_StartRepositoryRoot(const char* pszPrefix) {
  static std::string root;
  root = BENCH_MakeTempFolder(pszPrefix);
  if (root.empty()) return "";
  atexit([] { std::filesystem::remove_all(root); });
  PLAT_S_SetRoot(root.c_str());
  if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
      CONF_S_Init() != 1)
    return "";
  return root;
}

// The service's data folder under the root: the in-progress, state and
// history files, a general configuration with its signature, the locks of
// the configuration files and of the job queues, the history database loaded
// as the job manager's. Its path, or "" on a failure.
inline std::string BENCH_StartDataFolder() {
  const std::string data =
      std::string(PLAT_S_GetCommonAppDataFolder()) + "/" + INIT_DATA_FOLDER_PARENT + "/" + INIT_DATA_FOLDER_NAME;
  std::filesystem::create_directories(data);
  snprintf(szFilesPath, sizeof szFilesPath, "%s", data.c_str());
  snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s/inprogress.txt", data.c_str());
  snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", data.c_str());
  snprintf(szMGRHistory, sizeof szMGRHistory, "%s/history.txt", data.c_str());
  snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s/quelm_conf.txt", data.c_str());
  FILE* f = fopen(szGeneralConfQuelmConf, "wb");
  if (!f) return "";
  fputs("[General]\n", f);
  fclose(f);
  FSI_REDUNDENT_SignatureFile(szGeneralConfQuelmConf, 0, 1);
  if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  MGR_S_ResetInstallTxt();
  FILE* h = fopen(szMGRHistory, "wb");
  if (!h) return "";
  QVDB_AddVersionHeaderToFile(h);
  fclose(h);
  QVDB_ACCESS_pvHistoryDB = QVDB_ACCESS_S_Initialize();
  if (!QVDB_ACCESS_pvHistoryDB || !QVDB_ACCESS_S_FileLoad(QVDB_ACCESS_pvHistoryDB, szMGRHistory)) return "";
  return data;
}

// Starts the location list and the file store with one folder location
// (pszPath, "D:\\rep"), its volume qwSectors large; the location's folder
// on disk, or "" on a failure.
inline std::string BENCH_AddRepositoryLocation(const char* pszPath, ULONGLONG qwSectors = (1ull << 40) / 512,
                                               const char* pszLabel = "") {
  REP_S_SetVolumeSpaceSource(BENCH_HugeVolume);
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
  if (REPLIB_LISTMGR_S_Init() != 1 || REP_FSI_S_Init() != 1) return "";
  char mapped[1024];
  PLAT_MapPath(pszPath, mapped, sizeof mapped);
  std::filesystem::create_directories(mapped);
  if (!REPLIB_LISTMGR_S_AddRepositoryPath(pszPath, nullptr, static_cast<DWORD>(qwSectors),
                                          static_cast<DWORD>(qwSectors >> 32), pszLabel, 0, 0, 0))
    return "";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  return mapped;
}

// A history record of a finished full snapshot of a volume of qwSectors.
inline void BENCH_RecordSnapshot(DWORD dwJob, QWORD qwSectors, const char* pszVolumeType = "0") {
  void* db = QVDB_ACCESS_pvHistoryDB;
  QVDB_ACCESS_S_CreateJob(db, dwJob);
  QVDB_ACCESS_S_SetRecordProperty(db, dwJob, "Type", "1");
  QVDB_ACCESS_S_SetRecordProperty(db, dwJob, "Volume Type", pszVolumeType);
  QVDB_ACCESS_S_SetRecordProperty(db, dwJob, "Volume ID", "1a2b");
  QVDB_ACCESS_S_SetRecordProperty(db, dwJob, "Volume Length", std::to_string(qwSectors - 1).c_str());
  QVDB_ACCESS_S_CommitJob(db, dwJob);
  QVDB_ACCESS_S_UnLockJob(db, dwJob);
}

// Sets properties of a job's history record (made when it has none).
inline int BENCH_SetRecordProperties(DWORD dwJob,
                                     std::initializer_list<std::pair<const char*, const char*>> properties) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJob) && !QVDB_ACCESS_S_CreateJob(db, dwJob)) return 0;
  int ok = 1;
  for (const auto& p : properties) ok &= QVDB_ACCESS_S_SetRecordProperty(db, dwJob, p.first, p.second);
  ok &= QVDB_ACCESS_S_CommitJob(db, dwJob);
  ok &= QVDB_ACCESS_S_UnLockJob(db, dwJob);
  return ok;
}
