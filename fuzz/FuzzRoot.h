// Set-up shared by the fuzz targets of the configuration files: a private
// root under /tmp and the modules the configuration engine stands on.
#pragma once

#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"
#include "foundation/RepFSI.h"
#include "service/Conf.h"
#include "service/Migrate.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// Makes the root "<prefix>XXXXXX" in the temporary folder (TMPDIR when it is
// set; removed at exit) and starts the
// modules; the root.
inline std::string FUZZ_StartConfModules(const char* pszPrefix) {
  static std::string root;
  root = (std::filesystem::temp_directory_path() / (std::string(pszPrefix) + "XXXXXX")).string();
  if (!mkdtemp(root.data()) || !PLAT_S_SetRoot(root.c_str())) __builtin_trap();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  MEM_S_Init();
  HASH_InitializeHashModule();
  HANDLE_MGR_S_Init();
  CONF_S_Init();
  MIGRATE_flAllFilesWereMigrated = 1;
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  return root;
}
