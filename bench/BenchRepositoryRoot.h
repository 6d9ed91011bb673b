// A benchmark's private root on disk (/var/tmp, not a memory file system),
// removed at exit, with the modules the location list and the file store
// need started, and volumes that report 1 TiB free.
#pragma once

#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "service/Conf.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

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
