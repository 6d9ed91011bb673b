// A benchmark's private root on disk (/var/tmp, not a memory file system),
// removed at exit, with the modules the location list and the file store
// need started, and volumes that report 1 TiB free.
#pragma once

#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "service/Conf.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

inline int BENCH_HugeVolume(const char*, ULONGLONG* pqwFree, ULONGLONG* pqwTotal) {
  *pqwFree = 1ull << 40;
  *pqwTotal = 2ull << 40;
  return 1;
}

// Makes "/var/tmp/<prefix>XXXXXX" the root; its path, or "" when the root or
// a module cannot start.
inline std::string BENCH_StartRepositoryRoot(const char* pszPrefix) {
  static std::string root;
  root = std::string("/var/tmp/") + pszPrefix + "XXXXXX";
  if (!mkdtemp(root.data())) return "";
  atexit([] { std::filesystem::remove_all(root); });
  PLAT_S_SetRoot(root.c_str());
  if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
      CONF_S_Init() != 1)
    return "";
  return root;
}

// The store's folder location "D:\rep" (1 TiB on a volume reporting 1 TiB
// free), with the location list and the file store started and the
// repository usable; its Linux path, or "" when it cannot be made.
inline std::string BENCH_StartFolderLocation() {
  REP_S_SetVolumeSpaceSource(BENCH_HugeVolume);
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
  if (!REPLIB_LISTMGR_S_Init() || !REP_FSI_S_Init()) return "";
  char mapped[1024];
  PLAT_MapPath("D:\\rep", mapped, sizeof mapped);
  std::filesystem::create_directories(mapped);
  const ULONGLONG sectors = (1ull << 40) / 512;
  if (!REPLIB_LISTMGR_S_AddRepositoryPath("D:\\rep", nullptr, static_cast<DWORD>(sectors),
                                          static_cast<DWORD>(sectors >> 32), "", 0, 0, 0))
    return "";
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  return mapped;
}

// Rebuilds the volume database over the server's image disks, waiting out a
// rebuild the disk manager runs at the same time; 1, or 0 after ten seconds.
inline int BENCH_RebuildVolumeDatabase() {
  for (int i = 0; i < 100; ++i) {
    if (VM_S_Update(VM_ALL_AGENTS) == 1) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fprintf(stderr, "the volume database was not rebuilt\n");
  return 0;
}
