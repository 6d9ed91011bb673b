// A benchmark's private root, removed at exit, with the modules that the
// configuration engine needs started.
#pragma once

#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"
#include "service/Conf.h"
#include "service/Migrate.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

// The root's path; aborts when it cannot be made.
inline std::string BENCH_StartConfModules() {
  static std::string root;
  root = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
  if (!mkdtemp(root.data()) || !PLAT_S_SetRoot(root.c_str())) abort();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  MEM_S_Init();
  HASH_InitializeHashModule();
  HANDLE_MGR_S_Init();
  CONF_S_Init();
  MIGRATE_flAllFilesWereMigrated = 1;
  return root;
}
